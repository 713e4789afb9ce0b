// A USB board's port that leaves the bus and comes back: after the 1200-baud touch the
// application's port goes away and the bootloader's comes up, about a second later, under the
// same name or another one (ttyACM1 when ttyACM0 is still held); after the download the
// application's port comes back. This looks for it.
#pragma once

#include <set>
#include <string>
#include <sys/types.h>

class PortFollow
{
  public:
    // Takes note of the port at `path` and of the serial devices beside it (in its folder) and
    // under /dev/serial/by-id as they are now: a device that comes up later is a new one.
    void Begin(const std::string& path, bool newNamesToo);

    // Looks once. True, with *found, when a port is there to try: `path` once it has gone away
    // and come back (or leads to another device than at Begin: a link put over the old one),
    // or (with newNamesToo) a serial device that was not there at Begin.
    bool Look(std::string* found);

    // True once `path` has been seen gone.
    bool WentAway() const { return m_wentAway; }

  private:
    std::set<std::string> Devices() const;

    std::string m_path;
    std::string m_folder;
    dev_t m_device = 0; // what `path` led to at Begin; 0: nothing
    bool m_newNamesToo = false;
    bool m_wentAway = false;
    std::set<std::string> m_before;
};
