#include "SerialPort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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

#include "Console.h"
#include "Log.h"
#include "Options.h"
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

SerialPort::SerialPort()
    : m_fd(-1), m_lastReadLostDevice(false), m_baudRate(38400), m_path(), m_settings(),
      m_openFlags(O_RDWR), m_lowLatencySet(false)
{
}

SerialPort::~SerialPort()
{
    Close();
}

void SerialPort::Close()
{
    // exchange, so that a second Close (or one racing the exit path) never closes the
    // descriptor twice.
    int fd = m_fd.exchange(-1);
    if (fd >= 0)
    {
        close(fd);
    }
}

// Stable device names (the by-id links, for one) are long; a cut name would open some other
// device, so a name that does not fit is refused instead.
static bool BuildDevicePath(const char* inDevName, char* path, size_t pathSize)
{
    bool needsPrefix = inDevName[0] != '/';
    size_t prefixLen = needsPrefix ? sizeof(gDevPrefix) - 1 : 0;
    if (prefixLen + strlen(inDevName) + 1 > pathSize)
    {
        fprintf(stderr, "Serial port name too long: '%s'\n", inDevName);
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

static bool LookUpBaudRate(const char* param, speed_t* speed, int* baudRate)
{
    if (param == nullptr)
    {
        *speed = B38400;
        *baudRate = 38400;
        return true;
    }

    // Leading blanks and a sign are taken and whatever follows the digits is ignored, as
    // always; a number too big for the parse is refused rather than wrapped onto a rate.
    char* end = nullptr;
    errno = 0;
    long long rate = strtoll(param, &end, 10);
    bool parsed = end != param && errno != ERANGE;
    const BaudEntry* entry = parsed ? BaudEntryFor(rate) : nullptr;
    if (entry != nullptr)
    {
        *speed = entry->speed;
        *baudRate = static_cast<int>(entry->baudRate);
        return true;
    }
    fprintf(stderr, "Unrecognized baud rate: '%s'\n", param);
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

static void RefuseConsole(const char* devName)
{
    fprintf(stderr, "Serial port '%s' is the console itself: choose the board's serial device\n",
            devName);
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
    return "by " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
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

// A process, other than this one, that has `device` open, or 0.
static long OpenedBy(const struct stat& device)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
    {
        return 0;
    }
    long found = 0;
    pid_t self = getpid();
    while (found == 0)
    {
        dirent* entry = readdir(proc);
        if (entry == nullptr)
        {
            break;
        }
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
        {
            continue;
        }
        std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr)
        {
            continue;
        }
        while (dirent* fd = readdir(fds))
        {
            struct stat st;
            std::string link = fdDir + "/" + fd->d_name;
            if (fd->d_name[0] != '.' && stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device.st_rdev)
            {
                found = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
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

static void RefuseInUse(const char* devName, const struct stat* device)
{
    std::string user = device != nullptr ? FindPortUser(*device) : "";
    fprintf(stderr, "Unable to open serial port '%s': it is in use %s\n", devName,
            user.empty() ? "by another program" : user.c_str());
}

// Opens the saved path with the saved flags, without waiting for a carrier, and takes the port
// for this program alone: TIOCEXCL keeps other programs' opens out, and the lock tells a second
// tarvik (or picocom, which takes the same lock) that the port is taken. False when the open
// or the lock fails; with `report`, after the message.
bool SerialPort::OpenLockedLine(int* fdOut, bool report)
{
    int fd = open(m_path, m_openFlags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        int err = errno;
        if (report && err == EBUSY)
        {
            struct stat st;
            RefuseInUse(m_path, stat(m_path, &st) == 0 ? &st : nullptr);
        }
        else if (report)
        {
            fprintf(stderr, "Unable to open serial port '%s': %s\n", m_path, strerror(err));
        }
        errno = err;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        if (report)
        {
            struct stat st;
            RefuseInUse(m_path, fstat(fd, &st) == 0 ? &st : nullptr);
        }
        close(fd);
        errno = EBUSY;
        return false;
    }
    ioctl(fd, TIOCEXCL);
    // The carrier is no reason to wait once the line ignores it; reads block again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *fdOut = fd;
    return true;
}

bool SerialPort::Open(const char* inDevName, const char* param)
{
    char devName[PATH_MAX];
    if (!BuildDevicePath(inDevName, devName, sizeof(devName)))
    {
        return false;
    }

    speed_t speed;
    int baudRate;
    if (!LookUpBaudRate(param, &speed, &baudRate))
    {
        return false;
    }

    if (gVerbose)
    {
        Log("Port: '%s' Baud: %d\n", devName, baudRate);
    }

    // Opened as the port, the console would be made raw before its own settings are saved,
    // and left so. Asked before the open, so that nothing is done to it, and again after, for
    // a name that has changed in between.
    struct stat named;
    bool isNamed = stat(devName, &named) == 0;
    if (isNamed && IsConsoleDevice(named))
    {
        RefuseConsole(devName);
        return false;
    }

    // A run that ends by itself is often started without a controlling terminal (a service,
    // a CI runner); there the port must not become one, or its hang-up would end the run by
    // signal before the lost port could be reported. The same holds for a run that waits for
    // a lost port to come back.
    bool noControllingTerminal = gOptions.exitAfterDownload || gOptions.reconnect;
    m_openFlags = O_RDWR | O_EXCL | (noControllingTerminal ? O_NOCTTY : 0);
    StrMaxCpy(m_path, devName, sizeof m_path);
    int fd = -1;
    if (!OpenLockedLine(&fd, true))
    {
        return false;
    }
    m_fd = fd;
    // The device already asked about is not asked again: opening it has just made it the
    // controlling terminal of a program that had none, which makes it no console of the user's.
    struct stat opened;
    if (fstat(fd, &opened) == 0 && !(isNamed && IsSameFile(named, opened)) &&
        IsConsoleDevice(opened))
    {
        Close();
        RefuseConsole(devName);
        return false;
    }

    termios attr;
    if (tcgetattr(fd, &attr) < 0)
    {
        fprintf(stderr, "Call to tcgetattr failed: %s\n", strerror(errno));
        return false;
    }

    MakeRawLine(&attr, speed);

    if (tcsetattr(fd, TCSAFLUSH, &attr) < 0)
    {
        fprintf(stderr, "Call to tcsetattr failed: %s\n", strerror(errno));
        return false;
    }
    m_settings = attr;
    m_baudRate = static_cast<uint32_t>(baudRate);
    return true;
}

bool SerialPort::SetBaudRate(uint32_t baudRate)
{
    const BaudEntry* entry = BaudEntryFor(baudRate);
    if (entry == nullptr)
    {
        return false;
    }
    termios attr = m_settings;
    cfsetispeed(&attr, entry->speed);
    cfsetospeed(&attr, entry->speed);
    if (tcsetattr(m_fd, TCSAFLUSH, &attr) != 0)
    {
        return false;
    }
    m_settings = attr;
    m_baudRate = baudRate;
    return true;
}

// Puts `replacement` under the descriptor number `fd` and closes the original of it.
// dup2 leaves the copy without close-on-exec; the port's descriptor keeps it as opened.
static bool MoveDescriptor(int replacement, int fd)
{
    bool moved = dup2(replacement, fd) == fd && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    close(replacement);
    return moved;
}

void SerialPort::Detach()
{
    int fd = m_fd;
    int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && placeholder >= 0)
    {
        MoveDescriptor(placeholder, fd);
    }
    else if (placeholder >= 0)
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
    int line = -1;
    if (fd < 0 || !OpenLockedLine(&line, false))
    {
        return false;
    }
    if (tcsetattr(line, TCSAFLUSH, &m_settings) != 0)
    {
        close(line);
        return false;
    }
    if (!MoveDescriptor(line, fd))
    {
        return false;
    }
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
        m_lastReadLostDevice = IsLostDeviceError(err);
        fprintf(stderr, "read failed: %d\n", err);
        return 0;
    }
    m_lastReadLostDevice = bytesRead == 0;
    return static_cast<size_t>(bytesRead);
}

size_t SerialPort::Write(const void* buf, size_t bytesToWrite)
{
    ssize_t bytesWritten;
    do
    {
        bytesWritten = write(m_fd, buf, bytesToWrite);
    } while (bytesWritten < 0 && errno == EINTR);
    if (bytesWritten < 0)
    {
        fprintf(stderr, "write failed: %d\n", errno);
        return 0;
    }
    return static_cast<size_t>(bytesWritten);
}

size_t SerialPort::WriteAll(const void* buf, size_t bytesToWrite)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < bytesToWrite)
    {
        ssize_t written = write(m_fd, bytes + done, bytesToWrite - done);
        if (written > 0)
        {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // The driver's buffer is full: wait for room, as a blocking write would have.
            pollfd out = {m_fd, POLLOUT, 0};
            poll(&out, 1, 100);
            continue;
        }
        if (written < 0)
        {
            fprintf(stderr, "write failed: %d\n", errno);
        }
        break;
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
            Log("The port has no low-latency setting: it is left as it is\n");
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
            Log("The port refused its low-latency setting: %s\n", strerror(errno));
        }
        return;
    }
    m_lowLatencySet = true;
    if (gVerbose)
    {
        Log("Low latency set on the port\n");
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
