// Another program that has a device open and reads it, as a serial monitor left running does:
// `cat` with the device as its input and its output going nowhere. It holds nothing else of the
// test's (not the pty's master), and it is ended when the object goes.
#pragma once

#include <string>
#include <sys/types.h>

class OtherReader
{
  public:
    // Returns once the program runs as cat with the device open; pid() is -1 when it could not
    // be started.
    explicit OtherReader(const std::string& devicePath);
    ~OtherReader();
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;

    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
};
