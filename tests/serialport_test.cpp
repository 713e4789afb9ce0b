#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "Log.h"
#include "OutputCapture.h"
#include "Pty.h"
#include "SerialPort.h"
#include "TempDir.h"

namespace
{

const Millis kTimeout(2000);

termios SlaveSettings(const PtyPair& pty)
{
    termios attr{};
    EXPECT_EQ(tcgetattr(pty.slave(), &attr), 0);
    return attr;
}

// Standard input on another descriptor (a terminal of the test's own, as a console) for its
// lifetime.
class StdinOn
{
  public:
    explicit StdinOn(int fd) : m_saved(dup(STDIN_FILENO))
    {
        EXPECT_GE(m_saved, 0);
        EXPECT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    }
    ~StdinOn()
    {
        dup2(m_saved, STDIN_FILENO);
        close(m_saved);
    }
    StdinOn(const StdinOn&) = delete;
    StdinOn& operator=(const StdinOn&) = delete;

  private:
    int m_saved;
};

} // namespace

TEST(SerialPortPath, NamesGetTheDevPrefixUnlessAbsolute)
{
    struct Case
    {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"no-such-tty-xyz",
         "Unable to open serial port '/dev/no-such-tty-xyz': No such file or directory\n"},
        {"/no-such-dir/ttyS1",
         "Unable to open serial port '/no-such-dir/ttyS1': No such file or directory\n"},
        {"", "Unable to open serial port '/dev/': Is a directory\n"},
    };
    for (const Case& c : cases)
    {
        SerialPort port;
        StderrCapture err;
        EXPECT_FALSE(port.Open(c.name, nullptr)) << c.name;
        EXPECT_EQ(err.text(), c.message);
    }
}

TEST(SerialPortPath, AbsoluteNameOfTheDeviceIsOpenedAsIs)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    EXPECT_EQ(port.Write("ok", 2), 2u);
    EXPECT_EQ(pty.readExactly(2, kTimeout), BytesOf("ok"));
}

TEST(SerialPortPath, LongStableNameReachesItsDevice)
{
    PtyPair pty;
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string byId = dir.path() + "/serial";
    ASSERT_EQ(mkdir(byId.c_str(), 0700), 0);
    byId += "/by-id";
    ASSERT_EQ(mkdir(byId.c_str(), 0700), 0);
    std::string link = byId + "/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
    ASSERT_GT(link.size(), 40u);
    ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);

    SerialPort port;
    ASSERT_TRUE(port.Open(link.c_str(), "115200"));
    EXPECT_EQ(port.Write("far", 3), 3u);
    EXPECT_EQ(pty.readExactly(3, kTimeout), BytesOf("far"));
    termios attr = SlaveSettings(pty);
    EXPECT_EQ(cfgetospeed(&attr), static_cast<speed_t>(B115200));
}

TEST(SerialPortPath, NameThatDoesNotFitIsRefusedWithoutOpening)
{
    // "/dev/" + name + terminator must fit; one character more is refused, not cut.
    std::string fits(PATH_MAX - 6, 'a');
    std::string tooLong(PATH_MAX - 5, 'a');
    std::string absoluteTooLong = "/" + std::string(PATH_MAX - 1, 'b');

    {
        SerialPort port;
        StderrCapture err;
        EXPECT_FALSE(port.Open(fits.c_str(), nullptr));
        EXPECT_EQ(err.text().rfind("Unable to open serial port '/dev/" + fits + "': ", 0), 0u);
    }
    for (const std::string& name : {tooLong, absoluteTooLong})
    {
        SerialPort port;
        StderrCapture err;
        int freeFd = LowestFreeFd();
        EXPECT_FALSE(port.Open(name.c_str(), nullptr));
        EXPECT_EQ(err.text(), "Serial port name too long: '" + name + "'\n");
        EXPECT_EQ(LowestFreeFd(), freeFd);
    }
}

TEST(SerialPortRate, TextsSelectTheirSpeed)
{
    struct Case
    {
        const char* text;
        speed_t speed;
    };
    const Case cases[] = {
        {nullptr, B38400}, {"134", B134},       {"115200", B115200}, {"230400", B230400},
        {"50", B50},       {"9600baud", B9600}, {" 57600", B57600},  {"+4800", B4800},
    };
    for (const Case& c : cases)
    {
        PtyPair pty;
        SerialPort port;
        ASSERT_TRUE(port.Open(pty.slavePath().c_str(), c.text)) << (c.text ? c.text : "null");
        termios attr = SlaveSettings(pty);
        EXPECT_EQ(cfgetospeed(&attr), c.speed) << (c.text ? c.text : "null");
        EXPECT_EQ(cfgetispeed(&attr), c.speed) << (c.text ? c.text : "null");
    }
}

TEST(SerialPortRate, UnknownRatesAreRefusedBeforeOpening)
{
    PtyPair pty;
    // The long ones are 38400 once wrapped round to an int.
    for (const char* text : {"100", "0", "fast", "", "-9600", "4295005696", "-4294928896",
                             "99999999999999999999", "-99999999999999999999"})
    {
        SerialPort port;
        StderrCapture err;
        int freeFd = LowestFreeFd();
        EXPECT_FALSE(port.Open(pty.slavePath().c_str(), text)) << text;
        EXPECT_EQ(err.text(), std::string("Unrecognized baud rate: '") + text + "'\n");
        EXPECT_EQ(LowestFreeFd(), freeFd) << text;
    }
}

TEST(SerialPortRate, VerboseLineShowsPathAndRate)
{
    LogCapture log;
    gVerbose = 1;
    {
        SerialPort port;
        StderrCapture err;
        EXPECT_FALSE(port.Open("com1", nullptr));
    }
    gVerbose = 0;
    {
        SerialPort port;
        StderrCapture err;
        EXPECT_FALSE(port.Open("com1", "9600"));
    }
    EXPECT_EQ(log.text(), "Port: '/dev/com1' Baud: 38400\n");
}

TEST(SerialPortLine, RawEightBitsWithBlockingReads)
{
    PtyPair pty;
    // Start from a cooked line, so that every setting the port must clear is set.
    termios cooked = SlaveSettings(pty);
    cooked.c_iflag = ICRNL | IXON | BRKINT | INPCK | ISTRIP;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_cflag |= PARENB | CSTOPB | HUPCL | CRTSCTS;
    cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cc[VMIN] = 0;
    cooked.c_cc[VTIME] = 5;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &cooked), 0);

    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), "19200"));
    termios attr = SlaveSettings(pty);
    EXPECT_EQ(attr.c_iflag, 0u);
    EXPECT_EQ(attr.c_oflag, 0u);
    EXPECT_EQ(attr.c_lflag, 0u);
    EXPECT_EQ(attr.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX | CIBAUD),
              static_cast<tcflag_t>(CLOCAL | CREAD | CS8));
    EXPECT_EQ(attr.c_cc[VMIN], 1);
    EXPECT_EQ(attr.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&attr), static_cast<speed_t>(B19200));
}

TEST(SerialPortIo, WriteAndReadRoundTrip)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), "38400"));

    EXPECT_EQ(port.Write("\x00\x83hello", 7), 7u);
    EXPECT_EQ(pty.readExactly(7, kTimeout), (Bytes{0x00, 0x83, 'h', 'e', 'l', 'l', 'o'}));

    pty.write(Bytes{0xFF, 0x0D, 0x0A, 0x03});
    uint8_t buf[256];
    size_t got = 0;
    while (got < 4 && WaitReadable(pty.slave(), kTimeout))
    {
        size_t n = port.Read(buf + got, sizeof buf - got);
        ASSERT_GT(n, 0u);
        got += n;
    }
    // Raw: no CR/LF translation, no interrupt character.
    EXPECT_EQ(Bytes(buf, buf + got), (Bytes{0xFF, 0x0D, 0x0A, 0x03}));
    EXPECT_FALSE(port.LastReadLostDevice());
}

TEST(SerialPortIo, ReadErrorsAreReportedAndTellALostDevice)
{
    uint8_t buf[16];
    {
        // No descriptor: an error that says nothing about the device.
        SerialPort port;
        StderrCapture err;
        EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
        EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
        EXPECT_EQ(err.text(), "read failed: 9\nread failed: 9\n");
        EXPECT_FALSE(port.LastReadLostDevice());
        EXPECT_EQ(port.Write("x", 1), 0u);
        EXPECT_EQ(err.text(), "read failed: 9\nread failed: 9\nwrite failed: 9\n");
    }
    {
        // A pty master whose slave has come and gone reads EIO, like an unplugged adapter.
        int fd = LowestFreeFd();
        SerialPort port;
        ASSERT_TRUE(port.Open("ptmx", nullptr));
        ASSERT_EQ(unlockpt(fd), 0);
        int slave = open(ptsname(fd), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        close(slave);

        StderrCapture err;
        EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
        EXPECT_EQ(err.text(), "read failed: " + std::to_string(EIO) + "\n");
        EXPECT_TRUE(port.LastReadLostDevice());
    }
}

TEST(SerialPortIo, EndOfFileTellsALostDevice)
{
    // The port does not ask for O_NOCTTY, so the slave could become this process's
    // controlling terminal; the master's close must not hang the test up.
    signal(SIGHUP, SIG_IGN);
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    pty.closeMaster();

    uint8_t buf[16];
    StderrCapture err;
    EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
    EXPECT_TRUE(port.LastReadLostDevice());
    EXPECT_EQ(err.text(), "");
}

TEST(SerialPortIo, CloseTwiceClosesOnce)
{
    PtyPair pty;
    SerialPort port;
    int fd = LowestFreeFd();
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    port.Close();

    // The freed number is handed out again; a second Close must not take it away.
    int other = open("/dev/null", O_RDONLY);
    ASSERT_EQ(other, fd);
    port.Close();
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
}

TEST(SerialPortConsole, TheConsoleIsRefusedBeforeItIsOpened)
{
    PtyPair console(false);
    StdinOn consoleIn(console.slave());
    termios before = SlaveSettings(console);

    TempDir dir;
    std::string link = dir.path() + "/console";
    ASSERT_EQ(symlink(console.slavePath().c_str(), link.c_str()), 0);
    struct Case
    {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {console.slavePath(), console.slavePath()},
        {link, link},
        {"/dev/tty", "/dev/tty"},
        {"tty", "/dev/tty"},
    };
    for (const Case& c : cases)
    {
        SerialPort port;
        StderrCapture err;
        int freeFd = LowestFreeFd();
        EXPECT_FALSE(port.Open(c.name.c_str(), "115200")) << c.name;
        EXPECT_EQ(err.text(), "Serial port '" + c.shown +
                                  "' is the console itself: choose the board's serial device\n");
        EXPECT_EQ(LowestFreeFd(), freeFd) << c.name;
    }
    termios after = SlaveSettings(console);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    // Any other terminal is still a port.
    PtyPair other;
    SerialPort port;
    EXPECT_TRUE(port.Open(other.slavePath().c_str(), nullptr));
}

// Reopening keeps the descriptor number, with the line set up as before; a device that does not
// come back leaves the descriptor on /dev/null, as its header says, never on a stale device.
TEST(SerialPortReopen, KeepsTheDescriptorAndTheSettingsOrLeavesItOnNull)
{
    PtyPair pty;
    // Through a name of its own: once the pty is gone, the kernel may give its number to
    // another test's line, which a reopen by the pty's own name would then take.
    TempDir dir;
    std::string link = dir.at("port");
    ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(link.c_str(), "57600"));
    int fd = port.Fd();
    ASSERT_TRUE(port.Reopen(0));
    EXPECT_EQ(port.Fd(), fd);
    termios attr{};
    ASSERT_EQ(tcgetattr(fd, &attr), 0);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B57600));
    EXPECT_EQ(port.BaudRate(), 57600u);
    EXPECT_EQ(port.WriteAll("ab", 2), 2u);
    EXPECT_EQ(pty.readExactly(2, kTimeout), BytesOf("ab"));

    // The device goes away for good.
    ASSERT_EQ(unlink(link.c_str()), 0);
    pty.closeSlave();
    pty.closeMaster();
    EXPECT_FALSE(port.Reopen(0));
    EXPECT_EQ(port.Fd(), fd);
    struct stat onFd;
    struct stat devNull;
    ASSERT_EQ(fstat(fd, &onFd), 0);
    ASSERT_EQ(stat("/dev/null", &devNull), 0);
    EXPECT_EQ(onFd.st_rdev, devNull.st_rdev);
}

// A second open of a port this program holds is refused: it is taken for this program alone.
TEST(SerialPortExclusive, ASecondOpenIsRefusedAsInUse)
{
    PtyPair pty;
    SerialPort first;
    ASSERT_TRUE(first.Open(pty.slavePath().c_str(), nullptr));
    SerialPort second;
    StderrCapture err;
    EXPECT_FALSE(second.Open(pty.slavePath().c_str(), nullptr));
    EXPECT_EQ(err.text().find("Unable to open serial port '" + pty.slavePath() + "': it is in use"),
              0u)
        << err.text();
}
