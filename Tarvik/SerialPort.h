// The serial device through which every byte exchanged with the target travels.
#pragma once

#include <atomic>
#include <climits>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

// Why a device could not be opened: errno's value (EBUSY: another program holds it; ENOENT: no
// such device yet; EACCES: not this user's; EPERM: the console itself; ENAMETOOLONG), and for
// EBUSY the program that holds it, as "4242 (picocom)", when it can be found.
struct PortOpenFailure
{
    int error = 0;
    std::string holder;
};

// Why the open failed, for a message: "it is in use by 4242 (picocom)", or the system's reason.
std::string DescribeOpenFailure(const PortOpenFailure& failure);

class BoardLog;

// Where a port's messages go: its failures to standard error and its facts (-v) to the log, as
// for the run's one board; or, for one board of many, all of them to that board's log, each
// line with its name.
class PortMessages
{
  public:
    void SendTo(BoardLog* log) { m_log = log; }
    void Failure(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void Fact(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // The last failure's message, without its line end: for a board's results.
    std::string LastFailure() const;

  private:
    BoardLog* m_log = nullptr;
    mutable std::mutex m_mutex;
    mutable std::string m_lastFailure;
};

class SerialPort
{
  public:
    SerialPort();
    ~SerialPort();

    // inDevName gets "/dev/" in front unless it begins with '/'; param is the rate text, or
    // null for 38400. The port is held exclusively: a port another program holds is refused
    // with a message naming that program where it can be found.
    bool Open(const char* inDevName, const char* param);
    // Gives the exclusive hold back and closes the device.
    void Close();

    // Before Open: the port is opened as nobody's controlling terminal (O_NOCTTY). A run that
    // ends by itself is often started without one (a service, a CI runner); there the port must
    // not become one, or its hang-up would end the run by signal before the lost port could be
    // reported. The same holds for a run that waits for a lost port to come back, and for one
    // with --reset, whose touch sends a USB board off the bus (a search may try it too); a port
    // that is the controlling terminal is not touched.
    void OpenWithoutControllingTerminal(bool without) { m_noControllingTerminal = without; }
    // Where the port's messages go (see PortMessages); by default standard error and the log.
    PortMessages& Messages() { return m_messages; }

    // One read call, which never waits (the descriptor stays non-blocking: wait for it with
    // poll on Fd()). 0 when nothing was there, after an error, or at end of file.
    size_t Read(void* buf, size_t bufSize);
    // One write call with all the bytes; a driver without room is waited for, not failed. The
    // count it took, which may be short; 0 after an error.
    size_t Write(const void* buf, size_t bytesToWrite);
    // Writes all the bytes, continuing a write the driver took only in part; the count written.
    size_t WriteAll(const void* buf, size_t bytesToWrite);

    // After a Read that gave 0: true when the device itself has gone (end of file, or the
    // driver reports it missing), false when nothing was there or the failure may pass.
    bool LastReadLostDevice() const { return m_lastReadLostDevice; }

    // The open descriptor, for waiting on it together with other events; -1 when closed.
    int Fd() const { return m_fd; }

    // The rate the line was set to, in bits per second.
    uint32_t BaudRate() const { return m_baudRate; }
    // Sets the line to another rate: any rate the port takes, the standard ones and others
    // (250000, 1000000) alike. False, with nothing changed, for a rate the driver refuses or
    // can only come near.
    bool SetBaudRate(uint32_t baudRate);

    // Marks the bytes that arrive with a framing or parity error (PARMRK with INPCK), so that a
    // search for the line's rate can count them. While on, what Read gives is encoded:
    //   0xFF 0x00 X   the byte X came with a framing or parity error
    //   0xFF 0x00 0x00  a break
    //   0xFF 0xFF     a real 0xFF
    // and every other byte stands for itself. Off gives the plain bytes again. Pseudo-terminals
    // and USB CDC ports have no such errors to report; their 0xFF is still doubled. False, with
    // nothing changed, when the line refuses the change.
    bool MarkLineErrors(bool on);

    // Waits until what was written has left the port, for at most 2 s plus the time on the line
    // of what was queued at the start: a port whose far side has stopped taking bytes (flow
    // control, a USB device that no longer reads) would otherwise hold the caller for ever.
    // False when the bound ran out first.
    bool DrainOutput();

    // The device path as opened, or as moved to. Written only by the thread that opens and moves
    // the port.
    const char* Path() const { return m_path; }

    // Closes the line, waits closedMs, and opens the same path again with the same settings,
    // under the same descriptor number (the other thread may write to it at any moment: while
    // the line is closed the descriptor points at /dev/null). False when the device cannot be
    // opened again or set up: the descriptor is then left on /dev/null, and the port counts as
    // gone.
    bool Reopen(uint32_t closedMs);
    // Opens the same path again under the same descriptor once the device is back (after a
    // loss); false, with nothing changed, while it is not.
    bool Reattach();
    // Points the descriptor at /dev/null, giving the exclusive hold and the lock back: the device
    // has gone and its descriptor would only report the hang-up for ever, or it is to be opened
    // by someone else.
    void Detach();
    // True while the descriptor points at /dev/null (after Detach, a Touch or a failed Reopen,
    // until Reattach or MoveToPath brings a device back): it reads as end of file at once, which
    // says nothing of any device, so it is not to be waited on.
    bool IsDetached() const { return m_detached; }

    // Moves the port to the device at `path` (named as for Open): a board that comes back
    // under another name. The new device is opened held and locked as Open holds it, set up
    // with the same settings and rate, and put under the same descriptor number (the other
    // thread may write to it at any moment); the old one is given back. Works on a detached
    // port too. On failure nothing has changed, nothing is printed, and `failure` says why, so
    // that the caller can try again.
    bool MoveToPath(const char* path, PortOpenFailure* failure);

    // The "touch" that makes a USB board's sketch reset into its bootloader: the device at
    // `path` (named as for Open) is opened, set to `baudRate` with the hang-up on close, its
    // modem lines dropped, and closed, leaving neither lock nor exclusive hold. False, with the
    // reason in `failure` and nothing printed, when it cannot be opened or set up.
    static bool TouchPath(const char* path, uint32_t baudRate, PortOpenFailure* failure);
    // The same for this port's own device: the port is detached first (its descriptor on
    // /dev/null until MoveToPath or Reattach brings it back), since the device must see its
    // last close.
    bool Touch(uint32_t baudRate, PortOpenFailure* failure);

    // Names on standard error every other program that has the device open: it holds no lock
    // (this port's open took it), and it may read the bytes meant for this one, e.g.
    // "python3 (pid 4242) also has the port open: it may take the bootloader's answers". The
    // process that holds a pseudo-terminal's other side is the far end of the line, not named.
    void WarnAboutOtherOpeners() const;

    // Gives the exclusive hold back (TIOCNXCL) without closing, for the ways out of the program,
    // where the process's end closes the descriptor: on a pseudo-terminal whose other side stays
    // open the hold would otherwise outlive it and keep every other user's next open out. Only an
    // ioctl: safe in a signal handler.
    void ReleaseExclusiveHold();

    // Asks the driver to hand each byte over at once (ASYNC_LOW_LATENCY): on an FTDI adapter
    // that takes its latency timer from 16 ms to 1 ms. Ports without such a setting (ptys,
    // CDC-ACM) are left alone, said only with -v. The port's own setting is put back by
    // RestoreDriverSettings.
    void RequestLowLatency();
    void RestoreDriverSettings();

  private:
    SerialPort(const SerialPort&);
    SerialPort& operator=(const SerialPort&);

    // Both threads use the descriptor and the exit path closes it, so it is read atomically.
    std::atomic<int> m_fd;
    // Written and read by the reader thread only, the one caller of Read.
    bool m_lastReadLostDevice;
    // Set by Open and SetBaudRate on the reader thread's side of the start-up, read by both.
    std::atomic<uint32_t> m_baudRate;
    char m_path[PATH_MAX];
    // The line's settings; for a rate outside the speed table, its speed is whatever the table
    // gave before: m_baudRate is the rate.
    termios m_settings;
    int m_openFlags;
    // The exclusive hold on the device was taken by this program, not found there already (as
    // root finds another program's): it is this program's to give back. Read by the ways out.
    std::atomic<bool> m_holdIsOurs;
    // The descriptor points at /dev/null.
    std::atomic<bool> m_detached;
    // The driver's low-latency flag was off and this program set it.
    std::atomic<bool> m_lowLatencySet;
    bool m_noControllingTerminal = false;
    PortMessages m_messages;
};

// The port of a run with one board (with --ports every board has one of its own).
extern SerialPort gSerialPort;

// True when Open takes `rateText` as a rate of its table (null: the default rate).
bool SerialPortTakesRate(const char* rateText);
// The rates of that table, in order: "50, 75, 110, ..., 230400".
std::string SerialPortRates();
// The device Open opens for `name`: "/dev/" in front of a name that does not begin with '/'.
// Empty for a name too long to open.
std::string SerialPortDevicePath(const char* name);
