// A USB board's port that leaves the bus and comes back: after the 1200-baud touch the
// application's port goes away and the bootloader's comes up, about a second later, under the
// same name or another one (ttyACM1 when ttyACM0 is still held); after the download the
// application's port comes back. This looks for it, and tells the board's own port from another
// board's by the USB device behind each (its place on the bus, as sysfs shows it).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// The USB device behind a port, as far as sysfs tells; empty fields where it tells nothing.
struct UsbDevice
{
    std::string usbPath; // where it sits on the bus: "1-2.3"
    std::string serial;
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool isBootloader = false; // its vendor and product are a known board's bootloader's
    bool Known() const { return !usbPath.empty(); }
};

// The device behind the port at `path` (a name in /dev, a path, a by-id link).
UsbDevice UsbDeviceAt(const std::string& path);

class PortFollow
{
  public:
    enum class Wanted
    {
        Bootloader,  // the touched board's bootloader, under the old name or a new one
        Application, // the board's application again, under the name given
    };

    // What a look found.
    struct Look
    {
        enum class Outcome
        {
            Nothing, // nothing to try yet
            Found,   // `port` is the one to try
            TwoPorts // `port` and `other` came up, and nothing tells which is the board's
        };
        Outcome outcome = Outcome::Nothing;
        std::string port;
        std::string other;
        // Found by its name alone: nothing told the board's device from another's.
        bool byNameAlone = false;
        // Ports seen for the first time and passed over, each with the reason, for -v.
        std::vector<std::string> passedOver;
    };

    // Takes note of the port at `path` and of the serial devices beside it (in its folder) and
    // under /dev/serial/by-id as they are now: a device that comes up later is a new one.
    // `board` is the board's own device (read before the touch); where it is not known, any
    // port that comes up is taken by its name, as the only thing there is to go by.
    void Begin(const std::string& path, Wanted wanted, const UsbDevice& board);

    // Looks once: `path` once it has gone away and come back (or leads to another device than at
    // Begin: a link put over the old one, or another USB device behind the same node), and, for the
    // bootloader, each serial device that was not there at Begin; a port of another USB device is
    // passed over.
    Look LookOnce();

    // True once `path` has been seen gone.
    bool WentAway() const { return m_wentAway; }

  private:
    std::set<std::string> Devices() const;
    std::vector<std::string> Candidates();
    bool UsbDeviceChanged() const;
    bool IsTheBoards(const std::string& port, Look* look);

    std::string m_path;
    std::vector<std::string> m_folders;
    dev_t m_device = 0; // what `path` led to at Begin; 0: nothing
    UsbDevice m_deviceAtBegin;
    Wanted m_wanted = Wanted::Bootloader;
    UsbDevice m_board;
    bool m_wentAway = false;
    std::set<std::string> m_before;
    std::set<std::string> m_passedOver; // said once each
};
