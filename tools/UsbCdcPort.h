// A USB CDC ACM device as the host sees it, on a pseudo-terminal: the device node (the pty's
// slave, named by a symbolic link as udev names it), what the host's serial driver tells the
// device (DTR raised at the first open, lowered at the last close when HUPCL is set, the line
// coding in force), the bulk endpoints' 16-byte OUT packets, and the device leaving the bus.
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
#include <string>
#include <sys/types.h>
#include <vector>

// The clock every time of the port is on, in nanoseconds.
int64_t MonotonicNs();

// A SET_CONTROL_LINE_STATE as the device receives it, with the rate of the line coding the host
// has set at that time.
struct LineState
{
    bool dtr;
    unsigned baud;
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

    // Enumerates the device now: the node, then, once a host can use it, `link` to it (a stale
    // link is replaced, anything else there is refused). With `busyMs` > 0 another process
    // holds the node open under an exclusive flock for that long from before the link appears.
    // False, with the reason in `error`, when any of it fails.
    bool attach(const std::string& link, int busyMs, std::string& error);
    // The same at `atNs`, done by serve(); a detach() before then cancels it.
    void attachAt(int64_t atNs, const std::string& link, int busyMs);
    // The device leaves the bus: the link goes, the holder lets go, the pty closes (what the host
    // still has open hangs up). Returns the bytes from the host the device had not taken.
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
    bool startHolder(int busyMs, std::string& error);
    void stopHolder();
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

    pid_t m_holder = -1;
    int64_t m_holderEndNs = 0;

    bool m_attachPending = false;
    int64_t m_attachAtNs = 0;
    std::string m_pendingLink;
    int m_pendingBusyMs = 0;
};
