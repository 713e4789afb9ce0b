// A USB CDC ACM device as the host sees it, on a pseudo-terminal: the device node (the pty's
// slave, named by a symbolic link as udev names it), what the host's serial driver tells the
// device (DTR raised at the first open, lowered at the last close when HUPCL is set, the line
// coding in force), the bulk endpoints' 16-byte OUT packets, and the device leaving the bus;
// optionally also what sysfs and udev show of the device, in a tree of files (UsbDeviceTree).
//
// The opens are seen through inotify on the node; the last close through the master, which
// reports the hang-up once the last descriptor of the node is released. inotify alone cannot
// tell the last close: it merges repeated events and reports a close before its release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "UsbDeviceTree.h"

// The clock every time of the port is on, in nanoseconds.
int64_t MonotonicNs();

// A SET_CONTROL_LINE_STATE as the device receives it, with the rate of the line coding the host
// has set at that time.
struct LineState
{
    bool dtr;
    unsigned baud;
};

// The other processes that open the node as it appears, before any host can, each for that
// long (0: none).
struct PortHolders
{
    // "port-probe": holds the node open under an exclusive flock, and writes nothing.
    int lockMs = 0;
    // "modem-probe", as a modem manager probes a new ttyACM: it takes the node for itself alone
    // (TIOCEXCL: an open by anyone but root fails with EBUSY), writes "AT\r", reads what comes
    // back until a '\r' (for up to a second) and holds the node until its time is up.
    int probeMs = 0;
};

// One appearance of the device on the bus.
struct Enumeration
{
    std::string link; // the node's name, as udev or the kernel gives it
    UsbDescriptor device;
    PortHolders holders;
};

class UsbCdcPort
{
  public:
    static const size_t kPacketSize = 16; // the bulk endpoints' size, both ways
    using Packet = std::vector<uint8_t>;
    using Trace = std::function<void(const std::string&)>;

    explicit UsbCdcPort(Trace trace);
    ~UsbCdcPort();
    UsbCdcPort(const UsbCdcPort&) = delete;
    UsbCdcPort& operator=(const UsbCdcPort&) = delete;

    // From now on every enumeration lays the device out in `tree` too, and the port's names are
    // ttys of that tree.
    void layOutIn(std::unique_ptr<UsbDeviceTree> tree) { m_tree = std::move(tree); }

    // Enumerates the device now: the node, the holders, then, once a host can use it, the link to
    // it (a stale link is replaced, anything else there is refused); in a tree, the device's
    // folders before the link and udev's by-id link after it. False, with the reason in `error`,
    // when any of it fails, or when the link's name is another device's tty in the tree.
    bool attach(const Enumeration& enumeration, std::string& error);
    // The same at `atNs`, done by serve(); a detach() before then cancels it. While the name is
    // another device's tty in the tree, the device waits for it.
    void attachAt(int64_t atNs, const Enumeration& enumeration);
    // The device leaves the bus: the link goes, then its folders in the tree and udev's link; the
    // holders let go, the pty closes (what the host still has open hangs up). Returns the bytes
    // from the host the device had not taken.
    size_t detach();

    bool attached() const { return m_master >= 0; }
    const std::string& link() const { return m_link; }
    // Whether some process (the holder too) has the node open, as far as the port has seen.
    bool hostHasPort() const { return attached() && !m_closed; }

    // Waits for the port's descriptors until `deadlineNs` or until something arrived, with
    // `mask` as the signal mask meanwhile (a signal ends the wait too). False when a due attach
    // failed, with the reason in `error`.
    bool serve(int64_t deadlineNs, const sigset_t* mask, std::string& error);

    // OUT: what the host wrote, as the packets its writes made, in order.
    bool havePacket() const { return !m_packets.empty(); }
    Packet takePacket();
    // IN: bytes for the host, and whether some are still waiting for the host's side to take
    // them.
    void send(const uint8_t* data, size_t size);
    bool sending() const { return !m_toHost.empty(); }

    // Every DTR change the host made since the last call, in order.
    std::vector<LineState> takeLineStates();

  private:
    bool makeNode(std::string& error);
    bool makeLink(const std::string& link, std::string& error);
    void removeLink();
    struct Holder
    {
        pid_t pid;
        int stopFd; // its closing tells the holder to let go
        int64_t endNs;
        const char* name;
    };
    bool startHolders(const PortHolders& holders, std::string& error);
    bool startHolder(bool probe, int ms, std::string& error);
    void takeProbesWrite();
    void stopHolder(Holder& holder);
    void stopHolders();
    bool nameTaken(const std::string& link) const;
    void readWatch();
    void readHost();
    void hostClosed();
    void writeHost();
    size_t drainHost();
    void runTimers(int64_t nowNs, std::string& error, bool& failed);

    Trace m_trace;
    int m_master = -1;
    int m_watch = -1; // inotify on the node's opens and closes
    std::string m_node;
    std::string m_link;
    // Nobody has the node open and all they wrote has been read: until the next open the
    // master would only report its hang-up.
    bool m_closed = true;
    std::deque<Packet> m_packets;
    size_t m_queuedBytes = 0;
    std::deque<uint8_t> m_toHost;
    std::vector<LineState> m_lineStates;

    std::vector<Holder> m_holders;
    std::unique_ptr<UsbDeviceTree> m_tree;

    bool m_attachPending = false;
    int64_t m_attachAtNs = 0;
    Enumeration m_pending;
    bool m_waitingForName = false;
};
