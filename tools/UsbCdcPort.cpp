#include "UsbCdcPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "HostLineRate.h"

namespace
{

// What the device has taken from the host and not yet read: beyond this the host's writes wait,
// as USB holds them back while the device's endpoint is busy.
const size_t kQueueLimit = 64 * 1024;
// How long the holder may take to get its lock before the attach is given up.
const int kHolderStartMs = 2000;

// The line coding the host has set on its end (the master reports the slave's settings), and
// whether its driver lowers DTR at the last close.
bool ReadLineCoding(int master, unsigned& baud, bool& hangUpOnClose)
{
    termios settings;
    if (tcgetattr(master, &settings) != 0)
        return false;
    baud = ReadHostLineRate(master);
    hangUpOnClose = (settings.c_cflag & HUPCL) != 0;
    return true;
}

// A fresh ttyACM node's settings: 9600 baud 8N1 with HUPCL, as the ACM driver starts it; raw,
// so that no terminal layer echoes the device's output back to it.
bool SetUpNode(const std::string& node)
{
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios settings;
    bool done = tcgetattr(fd, &settings) == 0;
    if (done)
    {
        cfmakeraw(&settings);
        settings.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        done = tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    close(fd);
    return done;
}

timespec Timespec(int64_t ns)
{
    ns = std::max<int64_t>(ns, 0);
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The holder, in the child: it takes nothing of the board along (above all not the master, which
// would keep the line up after the board lets go), takes the lock, says so, and holds it until it
// is killed, or a while after its time if the board is gone without killing it.
[[noreturn]] void HoldNode(const std::string& node, int busyMs, int readyFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "port-probe");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < limit; fd++)
        if (fd != readyFd)
            close(fd);
    int line = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0 || flock(line, LOCK_EX | LOCK_NB) != 0)
        _exit(1);
    if (write(readyFd, "L", 1) != 1)
        _exit(1);
    close(readyFd);
    timespec wait = Timespec((static_cast<int64_t>(busyMs) + 1000) * 1000000);
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
    {
    }
    _exit(0);
}

} // namespace

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

UsbCdcPort::UsbCdcPort(Trace trace) : m_trace(std::move(trace)) {}

UsbCdcPort::~UsbCdcPort()
{
    detach();
}

bool UsbCdcPort::makeNode(std::string& error)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char* name = m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0
                           ? ptsname(m_master)
                           : nullptr;
    if (!name)
    {
        error = std::string("cannot make a pty: ") + strerror(errno);
        return false;
    }
    m_node = name;
    if (!SetUpNode(m_node))
    {
        error = "cannot set up " + m_node + ": " + strerror(errno);
        return false;
    }
    // Watched only now: the board's own set-up is no host's open.
    m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch < 0 ||
        inotify_add_watch(m_watch, m_node.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
    {
        error = "cannot watch " + m_node + ": " + strerror(errno);
        return false;
    }
    m_closed = true;
    return true;
}

bool UsbCdcPort::makeLink(const std::string& link, std::string& error)
{
    struct stat existing;
    if (lstat(link.c_str(), &existing) == 0)
    {
        if (!S_ISLNK(existing.st_mode))
        {
            error = link + " exists and is not a symbolic link; not replacing it";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(m_node.c_str(), link.c_str()) != 0)
    {
        error = "cannot link " + link + ": " + strerror(errno);
        return false;
    }
    m_link = link;
    return true;
}

void UsbCdcPort::removeLink()
{
    if (m_link.empty())
        return;
    char target[256];
    ssize_t length = readlink(m_link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == m_node)
        unlink(m_link.c_str());
    m_link.clear();
}

bool UsbCdcPort::startHolder(int busyMs, std::string& error)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
    {
        error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        HoldNode(m_node, busyMs, ready[1]);
    close(ready[1]);
    char said = 0;
    pollfd wait = {ready[0], POLLIN, 0};
    bool locked = pid > 0 && poll(&wait, 1, kHolderStartMs) == 1 && read(ready[0], &said, 1) == 1;
    close(ready[0]);
    if (pid > 0)
        m_holder = pid;
    if (!locked)
    {
        stopHolder();
        error = "the process that holds " + m_node + " could not take it";
        return false;
    }
    return true;
}

void UsbCdcPort::stopHolder()
{
    if (m_holder <= 0)
        return;
    kill(m_holder, SIGKILL);
    while (waitpid(m_holder, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    m_holder = -1;
    m_trace("the holder let go of " + m_node);
}

bool UsbCdcPort::attach(const std::string& link, int busyMs, std::string& error)
{
    m_attachPending = false;
    if (!makeNode(error))
    {
        detach();
        return false;
    }
    if (busyMs > 0 && !startHolder(busyMs, error))
    {
        detach();
        return false;
    }
    if (!makeLink(link, error))
    {
        detach();
        return false;
    }
    if (m_holder > 0)
        m_holderEndNs = MonotonicNs() + static_cast<int64_t>(busyMs) * 1000000;
    m_trace("on the bus as " + m_node + ", linked at " + link +
            (busyMs > 0 ? ", held by another process for " + std::to_string(busyMs) + " ms" : ""));
    return true;
}

void UsbCdcPort::attachAt(int64_t atNs, const std::string& link, int busyMs)
{
    m_attachPending = true;
    m_attachAtNs = atNs;
    m_pendingLink = link;
    m_pendingBusyMs = busyMs;
}

// What the host wrote and the device never took is lost with the device.
size_t UsbCdcPort::drainHost()
{
    size_t lost = 0;
    uint8_t buffer[4096];
    ssize_t count;
    while ((count = read(m_master, buffer, sizeof buffer)) > 0)
        lost += static_cast<size_t>(count);
    return lost;
}

size_t UsbCdcPort::detach()
{
    m_attachPending = false;
    size_t lost = m_queuedBytes;
    removeLink();
    stopHolder();
    if (m_master >= 0)
    {
        lost += drainHost();
        close(m_master);
        m_trace("left the bus: " + m_node + " hangs up");
    }
    if (m_watch >= 0)
        close(m_watch);
    m_master = -1;
    m_watch = -1;
    m_closed = true;
    m_packets.clear();
    m_queuedBytes = 0;
    m_toHost.clear();
    m_lineStates.clear();
    return lost;
}

void UsbCdcPort::readWatch()
{
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    ssize_t count;
    while ((count = read(m_watch, buffer, sizeof buffer)) > 0)
    {
        for (ssize_t at = 0; at < count;)
        {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            opened = opened || (event->mask & IN_OPEN);
        }
    }
    // Opened while it was open already, DTR stays as it is.
    if (!opened || !m_closed)
        return;
    m_closed = false;
    unsigned baud = 0;
    bool hangUpOnClose = true;
    ReadLineCoding(m_master, baud, hangUpOnClose);
    m_lineStates.push_back({true, baud});
    m_trace("the host opened " + m_node);
}

// The last descriptor of the node is gone: the driver lowers DTR if the settings it was left
// with say so.
void UsbCdcPort::hostClosed()
{
    m_closed = true;
    unsigned baud = 0;
    bool hangUpOnClose = true;
    ReadLineCoding(m_master, baud, hangUpOnClose);
    if (hangUpOnClose)
        m_lineStates.push_back({false, baud});
    m_trace("the host closed " + m_node + " at " + std::to_string(baud) + " baud" +
            (hangUpOnClose ? "" : ", without HUPCL: DTR stays up"));
}

// Every read is what the host's writes made since the last one: its bulk transfers, cut into
// full packets and a short last one.
void UsbCdcPort::readHost()
{
    uint8_t buffer[4096];
    ssize_t count = read(m_master, buffer, sizeof buffer);
    if (count < 0 && errno == EIO)
    {
        hostClosed();
        return;
    }
    for (ssize_t at = 0; at < count; at += kPacketSize)
    {
        size_t size = std::min<size_t>(kPacketSize, static_cast<size_t>(count - at));
        m_packets.emplace_back(buffer + at, buffer + at + size);
        m_queuedBytes += size;
    }
}

void UsbCdcPort::writeHost()
{
    uint8_t buffer[4096];
    size_t count = std::min(sizeof buffer, m_toHost.size());
    std::copy(m_toHost.begin(), m_toHost.begin() + static_cast<std::ptrdiff_t>(count), buffer);
    ssize_t written = write(m_master, buffer, count);
    if (written > 0)
        m_toHost.erase(m_toHost.begin(), m_toHost.begin() + written);
}

UsbCdcPort::Packet UsbCdcPort::takePacket()
{
    Packet packet = std::move(m_packets.front());
    m_packets.pop_front();
    m_queuedBytes -= packet.size();
    return packet;
}

void UsbCdcPort::send(const uint8_t* data, size_t size)
{
    if (!attached())
        return;
    m_toHost.insert(m_toHost.end(), data, data + size);
    writeHost();
}

std::vector<LineState> UsbCdcPort::takeLineStates()
{
    std::vector<LineState> states;
    states.swap(m_lineStates);
    return states;
}

void UsbCdcPort::runTimers(int64_t nowNs, std::string& error, bool& failed)
{
    if (m_holder > 0 && nowNs >= m_holderEndNs)
        stopHolder();
    if (m_attachPending && nowNs >= m_attachAtNs && !attach(m_pendingLink, m_pendingBusyMs, error))
        failed = true;
}

bool UsbCdcPort::serve(int64_t deadlineNs, const sigset_t* mask, std::string& error)
{
    bool failed = false;
    runTimers(MonotonicNs(), error, failed);
    if (failed)
        return false;
    // Without a client the master reports a hang-up at every poll; what is for the host then goes
    // into the pty's buffer, for its next client, whenever there is room.
    if (attached() && m_closed && !m_toHost.empty())
        writeHost();

    int64_t wake = deadlineNs;
    if (m_attachPending)
        wake = std::min(wake, m_attachAtNs);
    if (m_holder > 0)
        wake = std::min(wake, m_holderEndNs);
    pollfd fds[2];
    nfds_t count = 0;
    if (m_watch >= 0)
        fds[count++] = {m_watch, POLLIN, 0};
    int master = -1;
    if (attached() && !m_closed)
    {
        // The hang-up is reported whatever is asked for; a full queue only stops the reading
        // while a client is there to wait.
        short events = static_cast<short>((m_queuedBytes < kQueueLimit ? POLLIN : 0) |
                                          (m_toHost.empty() ? 0 : POLLOUT));
        master = static_cast<int>(count);
        fds[count++] = {m_master, events, 0};
    }
    timespec timeout = Timespec(wake - MonotonicNs());
    if (ppoll(fds, count, &timeout, mask) > 0)
    {
        if (m_watch >= 0 && (fds[0].revents & POLLIN))
            readWatch();
        if (master >= 0 && (fds[master].revents & (POLLIN | POLLHUP | POLLERR)))
            readHost();
        if (master >= 0 && (fds[master].revents & POLLOUT))
            writeHost();
    }
    runTimers(MonotonicNs(), error, failed);
    return !failed;
}
