// In-process capture of what the code under test writes to standard error or to the log.
#pragma once

#include <cstdio>
#include <string>

// Points file descriptor 2 at a temporary file for its lifetime.
class StderrCapture
{
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error since the capture began.
    std::string text();

  private:
    int m_savedFd = -1;
    FILE* m_file = nullptr;
};

// Points the log at a memory stream for its lifetime; the log flushes after every message, so
// text() is always up to date.
class LogCapture
{
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text();

  private:
    FILE* m_savedLog = nullptr;
    FILE* m_stream = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
};

// The descriptor number the next open() would get: compare before and after a call to see
// that it left nothing open.
int LowestFreeFd();
