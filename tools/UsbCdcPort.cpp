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

const char kProbeCommand[] = "AT\r";
// How long the probe reads what comes back to its command.
const int64_t kProbeAnswerNs = 1000 * 1000000LL;
// How long a holder may take to let go before it is killed.
const int64_t kHolderStopNs = 1000 * 1000000LL;
// How often a device that waits for its name looks again.
const int64_t kNameRetryNs = 10 * 1000000LL;

// A holder takes nothing of the board along (above all not the master, which would keep the line
// up after the board lets go) but its two pipes, and no signal of the board's is blocked in it.
void LeaveTheBoardBehind(int readyFd, int stopFd)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    long limit = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < limit; fd++)
        if (fd != readyFd && fd != stopFd)
            close(fd);
}

// The lock holder's flock, or the probe's exclusive hold and its command.
bool TakeNode(int line, bool probe)
{
    if (!probe)
        return flock(line, LOCK_EX | LOCK_NB) == 0;
    size_t size = sizeof kProbeCommand - 1;
    return ioctl(line, TIOCEXCL) == 0 && write(line, kProbeCommand, size) == ssize_t(size);
}

// Until the board says to let go, or is gone (its end of `stopFd` closes either way). A probe
// reads the answer to its command meanwhile, up to a '\r' or for a second at most: what a
// modem manager reads is no host's.
void HoldUntilStopped(int line, bool probe, int stopFd)
{
    bool awaitingAnswer = probe;
    int64_t answerByNs = MonotonicNs() + kProbeAnswerNs;
    while (true)
    {
        int64_t leftNs = answerByNs - MonotonicNs();
        awaitingAnswer = awaitingAnswer && leftNs > 0;
        pollfd fds[2] = {{stopFd, POLLIN, 0},
                         {line, static_cast<short>(awaitingAnswer ? POLLIN : 0), 0}};
        int timeoutMs = awaitingAnswer ? static_cast<int>(leftNs / 1000000 + 1) : -1;
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0 || (fds[1].revents & (POLLHUP | POLLERR)))
            return;
        char answer[64];
        ssize_t count = (fds[1].revents & POLLIN) ? read(line, answer, sizeof answer) : 0;
        if (count > 0 && memchr(answer, '\r', static_cast<size_t>(count)) != nullptr)
            awaitingAnswer = false;
    }
}

std::string HoldersText(const PortHolders& holders)
{
    std::string text;
    if (holders.lockMs > 0)
        text += ", held under a lock for " + std::to_string(holders.lockMs) + " ms";
    if (holders.probeMs > 0)
        text += ", probed by a modem manager for " + std::to_string(holders.probeMs) + " ms";
    return text;
}

// A holder, in the child: it takes the node, says so, and holds it until the board lets go.
[[noreturn]] void HoldNode(const std::string& node, bool probe, int readyFd, int stopFd)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, probe ? "modem-probe" : "port-probe");
    LeaveTheBoardBehind(readyFd, stopFd);
    int line = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0 || !TakeNode(line, probe) || write(readyFd, "L", 1) != 1)
        _exit(1);
    close(readyFd);
    HoldUntilStopped(line, probe, stopFd);
    // A pty keeps its exclusive mode past the last close, as long as the master is open; a
    // ttyACM does not, so the probe gives it back before it goes.
    if (probe)
        ioctl(line, TIOCNXCL);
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

bool UsbCdcPort::startHolder(bool probe, int ms, std::string& error)
{
    int ready[2];
    int stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
    {
        error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(stop, O_CLOEXEC) != 0)
    {
        error = std::string("cannot make a pipe: ") + strerror(errno);
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        HoldNode(m_node, probe, ready[1], stop[0]);
    close(ready[1]);
    close(stop[0]);
    char said = 0;
    pollfd wait = {ready[0], POLLIN, 0};
    bool taken = pid > 0 && poll(&wait, 1, kHolderStartMs) == 1 && read(ready[0], &said, 1) == 1;
    close(ready[0]);
    if (pid > 0)
        m_holders.push_back({pid, stop[1], MonotonicNs() + static_cast<int64_t>(ms) * 1000000,
                             probe ? "the modem probe" : "the holder"});
    else
        close(stop[1]);
    if (!taken)
    {
        error = std::string("the process that ") + (probe ? "probes " : "holds ") + m_node +
                " could not take it";
        return false;
    }
    return true;
}

// The probe's command, written before any host can open the node, is the device's first packet
// whole: the host's first write cannot join it in one read of the master.
void UsbCdcPort::takeProbesWrite()
{
    pollfd written = {m_master, POLLIN, 0};
    if (poll(&written, 1, kHolderStartMs) == 1)
        readHost();
}

bool UsbCdcPort::startHolders(const PortHolders& holders, std::string& error)
{
    if (holders.lockMs > 0 && !startHolder(false, holders.lockMs, error))
        return false;
    if (holders.probeMs > 0 && !startHolder(true, holders.probeMs, error))
        return false;
    if (holders.probeMs > 0)
        takeProbesWrite();
    return true;
}

void UsbCdcPort::stopHolder(Holder& holder)
{
    close(holder.stopFd);
    int64_t giveUpNs = MonotonicNs() + kHolderStopNs;
    while (waitpid(holder.pid, nullptr, WNOHANG) == 0)
    {
        if (MonotonicNs() >= giveUpNs)
        {
            kill(holder.pid, SIGKILL);
            while (waitpid(holder.pid, nullptr, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        timespec pause = Timespec(1000000);
        nanosleep(&pause, nullptr);
    }
    m_trace(std::string(holder.name) + " let go of " + m_node);
}

void UsbCdcPort::stopHolders()
{
    for (Holder& holder : m_holders)
        stopHolder(holder);
    m_holders.clear();
}

bool UsbCdcPort::nameTaken(const std::string& link) const
{
    return m_tree && m_tree->ttyNameTaken(link);
}

bool UsbCdcPort::attach(const Enumeration& enumeration, std::string& error)
{
    m_attachPending = false;
    m_waitingForName = false;
    if (nameTaken(enumeration.link))
    {
        error = enumeration.link + " is another device's tty in the tree";
        return false;
    }
    bool attached = makeNode(error) &&
                    (!m_tree || m_tree->addDevice(enumeration.device, enumeration.link, error)) &&
                    startHolders(enumeration.holders, error) && makeLink(enumeration.link, error) &&
                    (!m_tree || m_tree->addUdevLinks(error));
    if (!attached)
    {
        detach();
        return false;
    }
    m_trace("on the bus as " + m_node + ", linked at " + enumeration.link +
            HoldersText(enumeration.holders));
    return true;
}

void UsbCdcPort::attachAt(int64_t atNs, const Enumeration& enumeration)
{
    m_attachPending = true;
    m_attachAtNs = atNs;
    m_pending = enumeration;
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
    if (m_tree)
        m_tree->remove();
    stopHolders();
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
    for (size_t i = 0; i < m_holders.size();)
    {
        if (nowNs < m_holders[i].endNs)
        {
            i++;
            continue;
        }
        stopHolder(m_holders[i]);
        m_holders.erase(m_holders.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!m_attachPending || nowNs < m_attachAtNs)
        return;
    if (nameTaken(m_pending.link))
    {
        if (!m_waitingForName)
            m_trace("waits for " + m_pending.link + ", another device's tty in the tree");
        m_waitingForName = true;
        m_attachAtNs = nowNs + kNameRetryNs;
        return;
    }
    Enumeration pending = m_pending;
    if (!attach(pending, error))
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
    for (const Holder& holder : m_holders)
        wake = std::min(wake, holder.endNs);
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
