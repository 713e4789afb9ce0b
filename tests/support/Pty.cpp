/*
 * Opens a pseudo-terminal pair and moves bytes through its master side. The readers wait through
 * WaitReadable, so a silent peer costs a test its timeout and no more. They stop at a byte count,
 * at a pause or after one read, and return whatever came by then, so callers have to check the
 * size.
 */
#include "Pty.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // Never negative, because poll() takes a negative timeout as no limit at all.
    return left > 0 ? static_cast<int>(left) : 0;
}

void MakeRaw(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) == 0)
    {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
}

} // namespace

PtyPair::PtyPair(bool raw)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
    {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    m_slavePath = ptsname(m_master);
    // While this descriptor is open, the master sees no hang-up when another user of the slave
    // path closes it; closeSlave() gives that up.
    m_slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (m_slave < 0)
    {
        throw std::runtime_error("cannot open the pseudo-terminal's slave");
    }
    if (raw)
    {
        // Otherwise the terminal's echo, line buffering and newline translation would alter binary
        // traffic.
        MakeRaw(m_master);
        MakeRaw(m_slave);
    }
}

PtyPair::~PtyPair()
{
    closeSlave();
    closeMaster();
}

void PtyPair::closeSlave()
{
    if (m_slave >= 0)
    {
        close(m_slave);
        // Marks it closed, so that a second call, such as the destructor's, cannot close a number
        // that has since been reused.
        m_slave = -1;
    }
}

void PtyPair::closeMaster()
{
    if (m_master >= 0)
    {
        close(m_master);
        m_master = -1;
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        ssize_t n = ::write(fd, data + done, size - done);
        // Neither error means the line is gone, so the same remainder is tried again; there is no
        // deadline here.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void PtyPair::write(const Bytes& bytes)
{
    WriteAll(m_master, bytes.data(), bytes.size());
}

void PtyPair::write(const std::string& text)
{
    write(BytesOf(text));
}

Bytes PtyPair::readExactly(size_t count, Millis timeout)
{
    Bytes result;
    auto deadline = Clock::now() + timeout;
    // One deadline covers the whole call. Once it has passed, the wait is zero, but bytes already
    // there are still taken.
    while (result.size() < count && WaitReadable(m_master, Millis(RemainingMs(deadline))))
    {
        uint8_t buf[512];
        // Asks for no more than is missing, so that later bytes stay in the terminal for the next
        // read.
        size_t want = std::min(sizeof buf, count - result.size());
        ssize_t n = ::read(m_master, buf, want);
        if (n <= 0)
        {
            break;
        }
        result.insert(result.end(), buf, buf + n);
    }
    return result;
}

Bytes PtyPair::readUntilQuiet(Millis quiet, Millis timeout)
{
    Bytes result;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        // The shorter wait wins: with a quiet time of 50 ms and 20 ms left, it waits 20. The
        // deadline ends the call even if the peer never pauses.
        Millis wait(std::min<long>(quiet.count(), RemainingMs(deadline)));
        if (!WaitReadable(m_master, wait))
        {
            break;
        }
        uint8_t buf[512];
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
        {
            break;
        }
        result.insert(result.end(), buf, buf + n);
    }
    return result;
}

Bytes PtyPair::readSome(Millis timeout)
{
    Bytes result;
    if (WaitReadable(m_master, timeout))
    {
        uint8_t buf[512];
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0)
        {
            result.assign(buf, buf + n);
        }
    }
    return result;
}

bool WaitReadable(int fd, Millis timeout)
{
    // Fixed before the loop, so that a wait restarted after a signal gets only the time that
    // remains.
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        pollfd pfd{fd, POLLIN, 0};
        int rc = poll(&pfd, 1, RemainingMs(deadline));
        if (rc > 0)
        {
            // A hang-up or an error also wakes poll(); without data to read it counts as not
            // readable.
            return (pfd.revents & POLLIN) != 0;
        }
        if (rc == 0 || errno != EINTR)
        {
            return false;
        }
    }
}

std::string HexString(const Bytes& bytes)
{
    std::string text;
    // Room for a space, two digits and the terminator.
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        text += piece;
    }
    return text;
}

Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}
