#include "SerialPort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Console.h"
#include "DownloadRun.h"
#include "Log.h"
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

SerialPort::SerialPort() : m_fd(-1), m_lastReadLostDevice(false) {}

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
    for (const BaudEntry& entry : gBaudTable)
    {
        if (parsed && rate == static_cast<long long>(entry.baudRate))
        {
            *speed = entry.speed;
            *baudRate = static_cast<int>(entry.baudRate);
            return true;
        }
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
    // signal before the lost port could be reported.
    int flags = O_RDWR | O_EXCL | (gRunSettings.exitAfterDownload ? O_NOCTTY : 0);
    int fd = open(devName, flags);
    m_fd = fd;
    if (fd < 0)
    {
        fprintf(stderr, "Unable to open serial port '%s': %s\n", devName, strerror(errno));
        return false;
    }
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
    return true;
}

uint32_t SerialPort::BaudRate() const
{
    termios attr;
    if (tcgetattr(m_fd, &attr) != 0)
    {
        return 0;
    }
    speed_t speed = cfgetospeed(&attr);
    for (const BaudEntry& entry : gBaudTable)
    {
        if (entry.speed == speed)
        {
            return entry.baudRate;
        }
    }
    return 0;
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
