// The serial device through which every byte exchanged with the target travels.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <termios.h>

class SerialPort
{
  public:
    SerialPort();
    ~SerialPort();

    // inDevName gets "/dev/" in front unless it begins with '/'; param is the rate text, or
    // null for 38400.
    bool Open(const char* inDevName, const char* param);
    void Close();

    // One read call: blocks until at least one byte is there; 0 after an error or end of file.
    size_t Read(void* buf, size_t bufSize);
    // One write call with all the bytes; 0 after an error.
    size_t Write(const void* buf, size_t bytesToWrite);

    // After a Read that gave 0: true when the device itself has gone (end of file, or the
    // driver reports it missing), false when the failure may pass and reading again makes sense.
    bool LastReadLostDevice() const { return m_lastReadLostDevice; }

    // The open descriptor, for waiting on it together with other events; -1 when closed.
    int Fd() const { return m_fd; }

    // The rate the line was set to, in bits per second; 0 when it cannot be read back.
    uint32_t BaudRate() const;

  private:
    SerialPort(const SerialPort&);
    SerialPort& operator=(const SerialPort&);

    // Both threads use the descriptor and the exit path closes it, so it is read atomically.
    std::atomic<int> m_fd;
    // Written and read by the reader thread only, the one caller of Read.
    bool m_lastReadLostDevice;
};

extern SerialPort gSerialPort;
