#include "SerialPort.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Clock.h"
#include "Console.h"
#include "LineRate.h"
#include "Log.h"
#include "BoardLog.h"
#include "Str.h"

struct BaudEntry
{
    speed_t speed;
    uint32_t baudRate;
};

static const BaudEntry gBaudTable[18] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},     {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

static const char gDevPrefix[] = "/dev/";

// What is left to send when a run ends is waited for this long, beyond its own time on the
// line, before the run ends without it.
static const uint64_t kDrainSlackMs = 2000;
static const useconds_t kDrainLookUs = 1000;

// The major number of the pseudo-terminals' multiplexer (/dev/ptmx is 5,2), and the first of the
// eight majors of UNIX 98 pseudo-terminal slaves.
static const unsigned kTtyAuxMajor = 5;
static const unsigned kPtmxMinor = 2;
static const unsigned kPtySlaveMajor = 136;
static const unsigned kPtySlaveMajors = 8;

SerialPort::SerialPort()
    : m_fd(-1), m_lastReadLostDevice(false), m_baudRate(38400), m_path(), m_settings(),
      m_openFlags(O_RDWR), m_holdIsOurs(false), m_detached(false), m_lowLatencySet(false)
{
}

SerialPort::~SerialPort()
{
    Close();
}

// On a pseudo-terminal the exclusive hold belongs to the terminal, not to the descriptor: it
// stays after the close for as long as the other side is open, and only root could open the
// port again. So it is given back before every close. Only an ioctl: the ways out call it from
// a signal handler too.
static void ReleaseHold(int fd, bool holdIsOurs)
{
    if (holdIsOurs)
    {
        ioctl(fd, TIOCNXCL);
    }
}

void SerialPort::Close()
{
    // exchange, so that a second Close (or one racing the exit path) never closes the
    // descriptor twice.
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
    {
        ReleaseHold(fd, m_holdIsOurs);
        close(fd);
    }
}

void SerialPort::ReleaseExclusiveHold()
{
    int fd = m_fd;
    if (fd >= 0)
    {
        ReleaseHold(fd, m_holdIsOurs);
    }
}

// Stable device names (the by-id links, for one) are long; a cut name would open some other
// device, so a name that does not fit is refused instead.
static bool FitDevicePath(const char* inDevName, char* path, size_t pathSize)
{
    bool needsPrefix = inDevName[0] != '/';
    size_t prefixLen = needsPrefix ? sizeof(gDevPrefix) - 1 : 0;
    if (prefixLen + strlen(inDevName) + 1 > pathSize)
    {
        return false;
    }

    path[0] = '\0';
    if (needsPrefix)
    {
        StrMaxCpy(path, gDevPrefix, pathSize);
    }
    StrMaxCat(path, inDevName, pathSize);
    return true;
}

void PortMessages::Failure(const char* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    {
        char text[512];
        va_list again;
        va_copy(again, args);
        vsnprintf(text, sizeof text, fmt, again);
        va_end(again);
        text[strcspn(text, "\n")] = '\0';
        std::lock_guard<std::mutex> hold(m_mutex);
        m_lastFailure = text;
    }
    if (m_log != nullptr)
    {
        m_log->PrintV(fmt, args);
    }
    else
    {
        vfprintf(stderr, fmt, args);
    }
    va_end(args);
}

std::string PortMessages::LastFailure() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lastFailure;
}

void PortMessages::Fact(const char* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    if (m_log != nullptr)
    {
        m_log->PrintV(fmt, args);
    }
    else
    {
        vLog(fmt, args);
    }
    va_end(args);
}

static bool BuildDevicePath(const PortMessages& say, const char* inDevName, char* path,
                            size_t pathSize)
{
    if (!FitDevicePath(inDevName, path, pathSize))
    {
        say.Failure("Serial port name too long: '%s'\n", inDevName);
        return false;
    }
    return true;
}

// The table's entry for a rate; null for a rate it does not have.
static const BaudEntry* BaudEntryFor(long long rate)
{
    for (const BaudEntry& entry : gBaudTable)
    {
        if (rate == static_cast<long long>(entry.baudRate))
        {
            return &entry;
        }
    }
    return nullptr;
}

// Leading blanks and a sign are taken and whatever follows the digits is ignored, as always; a
// number too big for the parse is refused rather than wrapped onto a rate.
static const BaudEntry* ParseBaudRate(const char* param)
{
    char* end = nullptr;
    errno = 0;
    long long rate = strtoll(param, &end, 10);
    bool parsed = end != param && errno != ERANGE;
    return parsed ? BaudEntryFor(rate) : nullptr;
}

static bool LookUpBaudRate(const PortMessages& say, const char* param, speed_t* speed,
                           int* baudRate)
{
    if (param == nullptr)
    {
        *speed = B38400;
        *baudRate = 38400;
        return true;
    }

    const BaudEntry* entry = ParseBaudRate(param);
    if (entry != nullptr)
    {
        *speed = entry->speed;
        *baudRate = static_cast<int>(entry->baudRate);
        return true;
    }
    say.Failure("Unrecognized baud rate: '%s'\n", param);
    return false;
}

static bool IsSameFile(const struct stat& a, const struct stat& b)
{
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode))
    {
        return a.st_rdev == b.st_rdev;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void RefuseConsole(const PortMessages& say, const char* devName)
{
    say.Failure("Serial port '%s' is the console itself: choose the board's serial device\n",
                devName);
}

static bool NamesTheConsole(const char* path)
{
    struct stat named;
    return stat(path, &named) == 0 && IsConsoleDevice(named);
}

static void MakeRawLine(termios* attr, speed_t speed)
{
    attr->c_iflag = 0;
    attr->c_oflag = 0;
    attr->c_cflag = CLOCAL | CREAD | CS8;
    attr->c_lflag = 0;
    attr->c_cc[VMIN] = 1;
    attr->c_cc[VTIME] = 0;
    // The speed lives partly in the control flags, so it is set after they are replaced.
    cfsetispeed(attr, speed);
    cfsetospeed(attr, speed);
}

static LineModes ModesOf(const termios& attr)
{
    LineModes modes;
    modes.inputFlags = attr.c_iflag;
    modes.outputFlags = attr.c_oflag;
    modes.controlFlags = attr.c_cflag;
    modes.localFlags = attr.c_lflag;
    modes.discipline = attr.c_line;
    memcpy(modes.controlChars, attr.c_cc, sizeof modes.controlChars);
    return modes;
}

// Applies `attr` to the line on `fd` at `baudRate`: with the speed `attr` holds where the table
// has the rate, otherwise with the rate as a number, in the same single call, so that the line
// never runs at the speed in between.
static bool ApplyLine(int fd, int action, const termios& attr, uint32_t baudRate)
{
    if (BaudEntryFor(baudRate) != nullptr)
    {
        return tcsetattr(fd, action, &attr) == 0;
    }
    return ApplyLineAtRate(fd, ModesOf(attr), baudRate,
                           action == TCSAFLUSH ? LineApply::Flush : LineApply::Now);
}

// The name of process `pid`, "" when it cannot be read.
static std::string ProcessName(long pid)
{
    char name[64] = "";
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE* comm = fopen(path.c_str(), "r"))
    {
        if (fgets(name, sizeof name, comm) != nullptr)
        {
            name[strcspn(name, "\n")] = '\0';
        }
        fclose(comm);
    }
    return name;
}

static std::string Holder(long pid)
{
    std::string name = ProcessName(pid);
    return std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// The process that holds the lock on `device`, from the kernel's list of locks; 0 for none.
static long LockHolder(const struct stat& device)
{
    FILE* locks = fopen("/proc/locks", "r");
    if (locks == nullptr)
    {
        return 0;
    }
    long holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr)
    {
        char kind[16];
        long pid;
        unsigned major;
        unsigned minor;
        unsigned long inode;
        // "1: FLOCK  ADVISORY  WRITE 4242 00:19:4 0 EOF"
        if (sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor, &inode) ==
                5 &&
            strcmp(kind, "FLOCK") == 0 && major == major(device.st_dev) &&
            minor == minor(device.st_dev) && inode == device.st_ino)
        {
            holder = pid;
        }
    }
    fclose(locks);
    return holder;
}

// The number of the pseudo-terminal whose slave `device` is; -1 for any other device.
static long PtySlaveNumber(const struct stat& device)
{
    unsigned deviceMajor = major(device.st_rdev);
    if (!S_ISCHR(device.st_mode) || deviceMajor < kPtySlaveMajor ||
        deviceMajor >= kPtySlaveMajor + kPtySlaveMajors)
    {
        return -1;
    }
    return long(deviceMajor - kPtySlaveMajor) * 256 + long(minor(device.st_rdev));
}

// The number of the pseudo-terminal whose master is the descriptor `fd` of process `pid` (its
// fdinfo says), -1 when it is no master. `target` is what the descriptor leads to.
static long PtyMasterNumber(const char* pid, const char* fd, const struct stat& target)
{
    if (!S_ISCHR(target.st_mode) || target.st_rdev != makedev(kTtyAuxMajor, kPtmxMinor))
    {
        return -1;
    }
    std::string infoPath = std::string("/proc/") + pid + "/fdinfo/" + fd;
    FILE* info = fopen(infoPath.c_str(), "r");
    if (info == nullptr)
    {
        return -1;
    }
    long number = -1;
    char line[128];
    while (number < 0 && fgets(line, sizeof line, info) != nullptr)
    {
        sscanf(line, "tty-index: %ld", &number);
    }
    fclose(info);
    return number;
}

// What one process has open: `device`, and the master of its pseudo-terminal (that process is
// then the far end of the line: a simulator, a test bench).
struct OpenerView
{
    bool opensDevice = false;
    bool holdsFarEnd = false;
};

static OpenerView LookAtProcess(const char* pid, const struct stat& device, long ptyNumber)
{
    OpenerView view;
    std::string fdDir = std::string("/proc/") + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr)
    {
        return view;
    }
    while (dirent* fd = readdir(fds))
    {
        struct stat st;
        std::string link = fdDir + "/" + fd->d_name;
        if (fd->d_name[0] == '.' || stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        {
            continue;
        }
        view.opensDevice = view.opensDevice || st.st_rdev == device.st_rdev;
        view.holdsFarEnd = view.holdsFarEnd ||
                           (ptyNumber >= 0 && PtyMasterNumber(pid, fd->d_name, st) == ptyNumber);
    }
    closedir(fds);
    return view;
}

// Calls `each` for every process but this one that has `device` open, with whether it holds
// the far end of the line too, until `each` returns false.
static void ForEachOpener(const struct stat& device,
                          const std::function<bool(long pid, bool holdsFarEnd)>& each)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
    {
        return;
    }
    long ptyNumber = PtySlaveNumber(device);
    pid_t self = getpid();
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
        {
            continue;
        }
        OpenerView view = LookAtProcess(entry->d_name, device, ptyNumber);
        if (view.opensDevice && !each(pid, view.holdsFarEnd))
        {
            break;
        }
    }
    closedir(proc);
}

// A process, other than this one, that has `device` open, or 0.
static long OpenedBy(const struct stat& device)
{
    long found = 0;
    ForEachOpener(device,
                  [&found](long pid, bool)
                  {
                      found = pid;
                      return false;
                  });
    return found;
}

// Who holds the port: the holder of its lock (another tarvik, picocom), else some process that
// has it open (one that took it for itself alone without a lock); "" when none can be found.
static std::string FindPortUser(const struct stat& device)
{
    long pid = LockHolder(device);
    if (pid == 0)
    {
        pid = OpenedBy(device);
    }
    return pid != 0 ? Holder(pid) : "";
}

static std::string FindPortUser(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? FindPortUser(st) : "";
}

// A line this program opened: its descriptor, -1 when the open failed, and whether the
// exclusive hold is its own to give back (not when it found the port held already, which only
// root gets past).
struct HeldLine
{
    int fd = -1;
    bool holdIsOurs = false;
};

static void CloseLine(const HeldLine& line)
{
    ReleaseHold(line.fd, line.holdIsOurs);
    close(line.fd);
}

// Opens `path` with `flags`, without waiting for a carrier, and takes the port for this program
// alone: TIOCEXCL keeps other programs' opens out, and the lock tells a second tarvik (or
// picocom, which takes the same lock) that the port is taken. The descriptor stays
// non-blocking: the reader waits for it in poll, so that a read never sits in the driver while
// another program takes the bytes. On failure `failure` says why, and with `nameHolder` who holds
// a port in use.
static HeldLine OpenHeldLine(const char* path, int flags, bool nameHolder, PortOpenFailure* failure)
{
    HeldLine line;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        int err = errno;
        failure->error = err;
        if (nameHolder && err == EBUSY)
        {
            failure->holder = FindPortUser(path);
        }
        errno = err;
        return line;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        failure->error = EBUSY;
        struct stat st;
        if (nameHolder && fstat(fd, &st) == 0)
        {
            failure->holder = FindPortUser(st);
        }
        close(fd);
        errno = EBUSY;
        return line;
    }
    line.holdIsOurs = true;
#ifdef TIOCGEXCL
    int heldAlready = 0;
    line.holdIsOurs = ioctl(fd, TIOCGEXCL, &heldAlready) != 0 || heldAlready == 0;
#endif
    ioctl(fd, TIOCEXCL);
    line.fd = fd;
    return line;
}

std::string DescribeOpenFailure(const PortOpenFailure& failure)
{
    if (failure.error == EBUSY)
    {
        return "it is in use by " +
               (failure.holder.empty() ? std::string("another program") : failure.holder);
    }
    return strerror(failure.error);
}

static void ReportOpenFailure(const PortMessages& say, const char* devName,
                              const PortOpenFailure& failure)
{
    say.Failure("Unable to open serial port '%s': %s\n", devName,
                DescribeOpenFailure(failure).c_str());
}

bool SerialPort::Open(const char* inDevName, const char* param)
{
    char devName[PATH_MAX];
    if (!BuildDevicePath(m_messages, inDevName, devName, sizeof(devName)))
    {
        return false;
    }

    speed_t speed;
    int baudRate;
    if (!LookUpBaudRate(m_messages, param, &speed, &baudRate))
    {
        return false;
    }

    if (gVerbose)
    {
        m_messages.Fact("Port: '%s' Baud: %d\n", devName, baudRate);
    }

    // Opened as the port, the console would be made raw before its own settings are saved,
    // and left so. Asked before the open, so that nothing is done to it, and again after, for
    // a name that has changed in between.
    struct stat named;
    bool isNamed = stat(devName, &named) == 0;
    if (isNamed && IsConsoleDevice(named))
    {
        RefuseConsole(m_messages, devName);
        return false;
    }

    m_openFlags = O_RDWR | O_EXCL | (m_noControllingTerminal ? O_NOCTTY : 0);
    StrMaxCpy(m_path, devName, sizeof m_path);
    PortOpenFailure failure;
    HeldLine line = OpenHeldLine(m_path, m_openFlags, true, &failure);
    if (line.fd < 0)
    {
        ReportOpenFailure(m_messages, devName, failure);
        return false;
    }
    m_holdIsOurs = line.holdIsOurs;
    m_detached = false;
    m_fd = line.fd;
    int fd = line.fd;
    // The device already asked about is not asked again: opening it has just made it the
    // controlling terminal of a program that had none, which makes it no console of the user's.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && !(isNamed && IsSameFile(named, opened)) &&
        IsConsoleDevice(opened))
    {
        Close();
        RefuseConsole(m_messages, devName);
        return false;
    }

    termios attr;
    if (tcgetattr(fd, &attr) < 0)
    {
        m_messages.Failure("Call to tcgetattr failed: %s\n", strerror(errno));
        return false;
    }

    MakeRawLine(&attr, speed);

    if (tcsetattr(fd, TCSAFLUSH, &attr) < 0)
    {
        m_messages.Failure("Call to tcsetattr failed: %s\n", strerror(errno));
        return false;
    }
    m_settings = attr;
    m_baudRate = static_cast<uint32_t>(baudRate);
    return true;
}

bool SerialPort::SetBaudRate(uint32_t baudRate)
{
    if (baudRate == 0)
    {
        return false;
    }
    termios attr = m_settings;
    const BaudEntry* entry = BaudEntryFor(baudRate);
    if (entry != nullptr)
    {
        cfsetispeed(&attr, entry->speed);
        cfsetospeed(&attr, entry->speed);
    }
    if (!ApplyLine(m_fd, TCSAFLUSH, attr, baudRate))
    {
        // A driver that took some other rate than the one asked for has set it: back to the
        // rate the line had.
        if (entry == nullptr)
        {
            ApplyLine(m_fd, TCSANOW, m_settings, m_baudRate);
        }
        return false;
    }
    m_settings = attr;
    m_baudRate = baudRate;
    return true;
}

bool SerialPort::MarkLineErrors(bool on)
{
    termios attr = m_settings;
    if (on)
    {
        // Not ignored, not stripped to seven bits: a break and a real 0xFF are marked too.
        attr.c_iflag &= ~tcflag_t(IGNPAR | ISTRIP | IGNBRK | BRKINT);
        attr.c_iflag |= PARMRK | INPCK;
    }
    else
    {
        attr.c_iflag &= ~tcflag_t(PARMRK | INPCK);
    }
    if (!ApplyLine(m_fd, TCSANOW, attr, m_baudRate))
    {
        return false;
    }
    m_settings = attr;
    return true;
}

// Bytes the driver still holds for the line, or, where the driver says so (a UART's line
// status), a last byte still in the transmitter itself.
static bool StillSending(int fd)
{
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
    {
        return true;
    }
#ifdef TIOCSERGETLSR
    unsigned int status = 0;
    return ioctl(fd, TIOCSERGETLSR, &status) == 0 && !(status & TIOCSER_TEMT);
#else
    return false;
#endif
}

bool SerialPort::DrainOutput()
{
    int fd = m_fd;
    int queued = 0;
    // A closed or detached port queues nothing.
    if (fd < 0 || ioctl(fd, TIOCOUTQ, &queued) != 0)
    {
        return true;
    }
    // Ten bits a character: start, eight data bits, stop.
    uint64_t rate = m_baudRate != 0 ? m_baudRate.load() : 38400;
    uint64_t lineMs = (uint64_t(queued > 0 ? queued : 0) * 10 * 1000 + rate - 1) / rate;
    uint64_t deadline = NowMs() + kDrainSlackMs + lineMs;
    while (StillSending(fd))
    {
        if (NowMs() >= deadline)
        {
            return false;
        }
        usleep(kDrainLookUs);
    }
    return true;
}

// Puts `replacement` under the descriptor number `fd`, closing what `fd` held before and the
// original of `replacement`. dup2 leaves the copy without close-on-exec; the port's descriptor
// keeps it as opened. False when `fd` could not be replaced: `replacement` is then still open.
static bool MoveDescriptor(int replacement, int fd)
{
    if (dup2(replacement, fd) != fd)
    {
        return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    close(replacement);
    return true;
}

void SerialPort::Detach()
{
    int fd = m_fd;
    int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && placeholder >= 0)
    {
        ReleaseHold(fd, m_holdIsOurs);
        if (MoveDescriptor(placeholder, fd))
        {
            m_detached = true;
            return;
        }
    }
    if (placeholder >= 0)
    {
        close(placeholder);
    }
}

// Only ioctl calls: RestoreDriverSettings runs in a signal handler too.
static void SetLowLatencyFlag(int fd, bool on)
{
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || bool(serial.flags & ASYNC_LOW_LATENCY) == on)
    {
        return;
    }
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &serial);
#else
    (void)fd;
    (void)on;
#endif
}

bool SerialPort::Reattach()
{
    int fd = m_fd;
    if (fd < 0)
    {
        return false;
    }
    PortOpenFailure failure;
    HeldLine line = OpenHeldLine(m_path, m_openFlags, false, &failure);
    if (line.fd < 0)
    {
        return false;
    }
    if (!ApplyLine(line.fd, TCSAFLUSH, m_settings, m_baudRate) || !MoveDescriptor(line.fd, fd))
    {
        CloseLine(line);
        return false;
    }
    m_holdIsOurs = line.holdIsOurs;
    m_detached = false;
    // A device plugged in again comes back with its driver's defaults: the latency asked for
    // goes with the port, not with the device.
    if (m_lowLatencySet)
    {
        SetLowLatencyFlag(fd, true);
    }
    return true;
}

bool SerialPort::Reopen(uint32_t closedMs)
{
    Detach();
    usleep(static_cast<useconds_t>(closedMs) * 1000);
    return Reattach();
}

bool SerialPort::MoveToPath(const char* path, PortOpenFailure* failure)
{
    *failure = PortOpenFailure();
    int fd = m_fd;
    char newPath[PATH_MAX];
    if (fd < 0)
    {
        failure->error = EBADF;
        return false;
    }
    if (!FitDevicePath(path, newPath, sizeof newPath))
    {
        failure->error = ENAMETOOLONG;
        return false;
    }
    if (NamesTheConsole(newPath))
    {
        failure->error = EPERM;
        return false;
    }
    // A port that has come back under another name goes away again with its board: it must not
    // become the controlling terminal, whose hang-up would end the run by signal.
    int flags = m_openFlags | O_NOCTTY;
    HeldLine line = OpenHeldLine(newPath, flags, true, failure);
    if (line.fd < 0)
    {
        return false;
    }
    if (!ApplyLine(line.fd, TCSAFLUSH, m_settings, m_baudRate))
    {
        failure->error = errno;
        CloseLine(line);
        return false;
    }
    ReleaseHold(fd, m_holdIsOurs);
    if (!MoveDescriptor(line.fd, fd))
    {
        failure->error = errno;
        CloseLine(line);
        if (m_holdIsOurs)
        {
            ioctl(fd, TIOCEXCL);
        }
        return false;
    }
    m_holdIsOurs = line.holdIsOurs;
    m_detached = false;
    m_openFlags = flags;
    StrMaxCpy(m_path, newPath, sizeof m_path);
    // The latency asked for goes with the port to its new device.
    if (m_lowLatencySet)
    {
        SetLowLatencyFlag(fd, true);
    }
    return true;
}

// The line the touch leaves behind when it closes: raw, at `baudRate`, and with the hang-up on
// close, the drop of DTR that a sketch's USB code waits for at that rate.
static bool SetTouchLine(int fd, uint32_t baudRate)
{
    termios attr;
    if (tcgetattr(fd, &attr) != 0)
    {
        return false;
    }
    const BaudEntry* entry = BaudEntryFor(baudRate);
    MakeRawLine(&attr, entry != nullptr ? entry->speed : cfgetospeed(&attr));
    attr.c_cflag |= HUPCL;
    return ApplyLine(fd, TCSANOW, attr, baudRate);
}

bool SerialPort::TouchPath(const char* path, uint32_t baudRate, PortOpenFailure* failure)
{
    *failure = PortOpenFailure();
    char devPath[PATH_MAX];
    if (!FitDevicePath(path, devPath, sizeof devPath))
    {
        failure->error = ENAMETOOLONG;
        return false;
    }
    if (NamesTheConsole(devPath))
    {
        failure->error = EPERM;
        return false;
    }
    HeldLine line = OpenHeldLine(devPath, O_RDWR | O_NOCTTY, true, failure);
    if (line.fd < 0)
    {
        return false;
    }
    // Root gets past another program's exclusive hold; its board is not reset under it.
    if (!line.holdIsOurs)
    {
        // Closed first: the lock taken meanwhile would name this program.
        close(line.fd);
        failure->error = EBUSY;
        failure->holder = FindPortUser(devPath);
        return false;
    }
    if (baudRate == 0 || !SetTouchLine(line.fd, baudRate))
    {
        failure->error = baudRate == 0 ? EINVAL : errno;
        CloseLine(line);
        return false;
    }
    // The close drops DTR only when it is the device's last; another opener would keep it up.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(line.fd, TIOCMBIC, &lines);
    CloseLine(line);
    return true;
}

bool SerialPort::Touch(uint32_t baudRate, PortOpenFailure* failure)
{
    Detach();
    return TouchPath(m_path, baudRate, failure);
}

void SerialPort::WarnAboutOtherOpeners() const
{
    int fd = m_fd;
    struct stat device;
    if (fd < 0 || fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode))
    {
        return;
    }
    const PortMessages& say = m_messages;
    ForEachOpener(device,
                  [&say](long pid, bool holdsFarEnd)
                  {
                      if (!holdsFarEnd)
                      {
                          std::string name = ProcessName(pid);
                          say.Failure("%s (pid %ld) also has the port open: it may take the "
                                      "bootloader's answers\n",
                                      name.empty() ? "A program" : name.c_str(), pid);
                      }
                      return true;
                  });
}

static bool IsLostDeviceError(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

size_t SerialPort::Read(void* buf, size_t bufSize)
{
    // An interruption (a stop of the program, say) is no failure of the device.
    ssize_t bytesRead;
    do
    {
        bytesRead = read(m_fd, buf, bufSize);
    } while (bytesRead < 0 && errno == EINTR);
    if (bytesRead < 0)
    {
        int err = errno;
        // Another program that reads the same device took what woke the wait: nothing came.
        if (err == EAGAIN || err == EWOULDBLOCK)
        {
            m_lastReadLostDevice = false;
            return 0;
        }
        m_lastReadLostDevice = IsLostDeviceError(err);
        m_messages.Failure("read failed: %d\n", err);
        return 0;
    }
    m_lastReadLostDevice = bytesRead == 0;
    return static_cast<size_t>(bytesRead);
}

// The driver's buffer is full: wait for room, as a blocking write would have.
static void WaitForRoom(int fd)
{
    pollfd out = {fd, POLLOUT, 0};
    poll(&out, 1, 100);
}

static bool IsFull(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

size_t SerialPort::Write(const void* buf, size_t bytesToWrite)
{
    for (;;)
    {
        ssize_t bytesWritten = write(m_fd, buf, bytesToWrite);
        if (bytesWritten >= 0)
        {
            return static_cast<size_t>(bytesWritten);
        }
        if (IsFull(errno))
        {
            WaitForRoom(m_fd);
        }
        else if (errno != EINTR)
        {
            m_messages.Failure("write failed: %d\n", errno);
            return 0;
        }
    }
}

size_t SerialPort::WriteAll(const void* buf, size_t bytesToWrite)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < bytesToWrite)
    {
        size_t written = Write(bytes + done, bytesToWrite - done);
        if (written == 0)
        {
            break;
        }
        done += written;
    }
    return done;
}

void SerialPort::RequestLowLatency()
{
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial;
    if (ioctl(m_fd, TIOCGSERIAL, &serial) != 0)
    {
        if (gVerbose)
        {
            m_messages.Fact("The port has no low-latency setting: it is left as it is\n");
        }
        return;
    }
    if (serial.flags & ASYNC_LOW_LATENCY)
    {
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(m_fd, TIOCSSERIAL, &serial) != 0)
    {
        if (gVerbose)
        {
            m_messages.Fact("The port refused its low-latency setting: %s\n", strerror(errno));
        }
        return;
    }
    m_lowLatencySet = true;
    if (gVerbose)
    {
        m_messages.Fact("Low latency set on the port\n");
    }
#endif
}

void SerialPort::RestoreDriverSettings()
{
    if (m_lowLatencySet.exchange(false))
    {
        SetLowLatencyFlag(m_fd, false);
    }
}

bool SerialPortTakesRate(const char* rateText)
{
    return rateText == nullptr || ParseBaudRate(rateText) != nullptr;
}

std::string SerialPortRates()
{
    std::string rates;
    for (const BaudEntry& entry : gBaudTable)
    {
        rates += (rates.empty() ? "" : ", ") + std::to_string(entry.baudRate);
    }
    return rates;
}

std::string SerialPortDevicePath(const char* name)
{
    char path[PATH_MAX];
    return FitDevicePath(name, path, sizeof path) ? std::string(path) : std::string();
}
