// The serial device through which every byte exchanged with the target travels.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <termios.h>

class SerialPort
{
  public:
    SerialPort();
    ~SerialPort();

    // inDevName gets "/dev/" in front unless it begins with '/'; param is the rate text, or
    // null for 38400. The port is held exclusively: a port another program holds is refused
    // with a message naming that program where it can be found.
    bool Open(const char* inDevName, const char* param);
    void Close();

    // One read call: blocks until at least one byte is there; 0 after an error or end of file.
    size_t Read(void* buf, size_t bufSize);
    // One write call with all the bytes; 0 after an error.
    size_t Write(const void* buf, size_t bytesToWrite);
    // Writes all the bytes, continuing a write the driver took only in part; the count written.
    size_t WriteAll(const void* buf, size_t bytesToWrite);

    // After a Read that gave 0: true when the device itself has gone (end of file, or the
    // driver reports it missing), false when the failure may pass and reading again makes sense.
    bool LastReadLostDevice() const { return m_lastReadLostDevice; }

    // The open descriptor, for waiting on it together with other events; -1 when closed.
    int Fd() const { return m_fd; }

    // The rate the line was set to, in bits per second.
    uint32_t BaudRate() const { return m_baudRate; }
    // Sets the line to another rate of the table; false (with nothing changed) for a rate it
    // does not have or a line that refuses it.
    bool SetBaudRate(uint32_t baudRate);

    // The device path as opened.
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
    // Points the descriptor at /dev/null: the device has gone and its descriptor would only
    // report the hang-up for ever.
    void Detach();

    // Asks the driver to hand each byte over at once (ASYNC_LOW_LATENCY): on an FTDI adapter
    // that takes its latency timer from 16 ms to 1 ms. Ports without such a setting (ptys,
    // CDC-ACM) are left alone, said only with -v. The port's own setting is put back by
    // RestoreDriverSettings.
    void RequestLowLatency();
    void RestoreDriverSettings();

  private:
    SerialPort(const SerialPort&);
    SerialPort& operator=(const SerialPort&);

    bool OpenLockedLine(int* fdOut, bool report);

    // Both threads use the descriptor and the exit path closes it, so it is read atomically.
    std::atomic<int> m_fd;
    // Written and read by the reader thread only, the one caller of Read.
    bool m_lastReadLostDevice;
    // Set by Open and SetBaudRate on the reader thread's side of the start-up, read by both.
    std::atomic<uint32_t> m_baudRate;
    char m_path[PATH_MAX];
    termios m_settings;
    int m_openFlags;
    // The driver's low-latency flag was off and this program set it.
    std::atomic<bool> m_lowLatencySet;
};

extern SerialPort gSerialPort;
