// A limit on the size of any file the process writes, so that a write past it fails with EFBIG
// as a full disk fails with ENOSPC: a real failure of write(2), for any user, without a mount.
#pragma once

#include <sys/resource.h>

class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set: the test cannot show its failure.
    bool active() const { return m_active; }

  private:
    rlimit m_saved{};
    void (*m_savedSignal)(int) = nullptr;
    bool m_active = false;
};
