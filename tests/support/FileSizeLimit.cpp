/*
 * Lowers the process's soft file-size limit for the object's lifetime, then restores the old limit
 * and the old SIGXFSZ handling.
 */
#include "FileSizeLimit.h"

#include <csignal>

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &m_saved);
    m_savedSignal = signal(SIGXFSZ, SIG_IGN); // else the write kills the process
    rlimit limit = m_saved;
    // The hard limit stays as it was, because an unprivileged process could not raise it again in
    // the destructor.
    limit.rlim_cur = bytes;
    m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_saved);
    signal(SIGXFSZ, m_savedSignal);
}
