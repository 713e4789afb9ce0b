/*
 * Redirects standard error or the log while an object lives, and restores the former destination
 * when it is destroyed.
 */
#include "OutputCapture.h"

#include <cstdlib>
#include <unistd.h>

#include "Log.h"

StderrCapture::StderrCapture()
{
    // Text buffered earlier must reach the old destination, not the capture.
    fflush(stderr);
    m_file = tmpfile();
    m_savedFd = dup(STDERR_FILENO);
    if (m_file != nullptr)
    {
        dup2(fileno(m_file), STDERR_FILENO);
    }
}

StderrCapture::~StderrCapture()
{
    fflush(stderr);
    if (m_savedFd >= 0)
    {
        dup2(m_savedFd, STDERR_FILENO);
        close(m_savedFd);
    }
    if (m_file != nullptr)
    {
        fclose(m_file);
    }
}

std::string StderrCapture::text()
{
    fflush(stderr);
    std::string result;
    if (m_file == nullptr)
    {
        return result;
    }
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    // pread leaves the file offset alone; descriptor 2 shares it, so seeking would move where the
    // next output lands.
    while ((n = pread(fileno(m_file), buf, sizeof buf, offset)) > 0)
    {
        result.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return result;
}

LogCapture::LogCapture()
{
    m_savedLog = gLogFs;
    m_stream = open_memstream(&m_buffer, &m_size);
    LogInit(m_stream);
}

LogCapture::~LogCapture()
{
    // The log must leave the stream before it closes; the buffer is freed only after that, as
    // fclose may still write to it.
    LogInit(m_savedLog);
    if (m_stream != nullptr)
    {
        fclose(m_stream);
    }
    free(m_buffer);
}

std::string LogCapture::text()
{
    fflush(m_stream);
    return std::string(m_buffer, m_size);
}

int LowestFreeFd()
{
    int fd = dup(STDIN_FILENO);
    if (fd >= 0)
    {
        close(fd);
    }
    return fd;
}
