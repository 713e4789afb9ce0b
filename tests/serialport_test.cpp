#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef AVR_BOARD_BINARY
#include "AvrBoard.h"
#endif
#include "LineRates.h"
#include "Log.h"
#include "OtherReader.h"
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

namespace
{

bool HeldExclusively(int fd)
{
    int held = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &held), 0);
    return held != 0;
}

// A byte the line delivered and the port has not read yet.
void WaitUntilReadable(const SerialPort& port)
{
    ASSERT_TRUE(WaitReadable(port.Fd(), kTimeout));
}

bool SameDevice(int fd, const std::string& path)
{
    struct stat onFd;
    struct stat named;
    return fstat(fd, &onFd) == 0 && stat(path.c_str(), &named) == 0 &&
           onFd.st_rdev == named.st_rdev;
}

} // namespace

// Another reader of the same device may take the bytes that woke the wait; the read that
// follows must come back at once with nothing, not wait in the driver for more. So it does on
// the device as opened, opened again, and moved to.
TEST(SerialPortIo, AReadAfterAnotherReaderTookTheBytesGivesNothingAtOnce)
{
    PtyPair pty;
    PtyPair other;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    PortOpenFailure failure;
    const struct
    {
        const char* name;
        std::function<bool()> arrange;
        PtyPair* line;
    } cases[] = {
        {"opened", [] { return true; }, &pty},
        {"reopened", [&] { return port.Reopen(0); }, &pty},
        {"moved", [&] { return port.MoveToPath(other.slavePath().c_str(), &failure); }, &other},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(c.arrange()) << c.name;
        c.line->write("a");
        WaitUntilReadable(port);
        uint8_t stolen[8];
        ASSERT_EQ(read(c.line->slave(), stolen, sizeof stolen), 1) << c.name;

        StderrCapture err;
        uint8_t buf[16];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(port.Read(buf, sizeof buf), 0u) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(100)) << c.name;
        EXPECT_FALSE(port.LastReadLostDevice()) << c.name;
        EXPECT_EQ(err.text(), "") << c.name;
    }
}

// A driver without room makes the one write wait, as a blocking write would, not fail.
TEST(SerialPortIo, AWriteToAFullLineWaitsForRoom)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    uint8_t filler[4096] = {};
    size_t queued = 0;
    for (ssize_t n; (n = write(port.Fd(), filler, sizeof filler)) > 0;)
    {
        queued += size_t(n);
    }
    ASSERT_EQ(errno, EAGAIN);

    Bytes arrived;
    std::thread farSide(
        [&]
        {
            std::this_thread::sleep_for(Millis(100));
            arrived = pty.readExactly(queued + 3, kTimeout);
        });
    StderrCapture err;
    EXPECT_EQ(port.Write("end", 3), 3u);
    farSide.join();
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(arrived.size(), queued + 3);
    EXPECT_EQ(Bytes(arrived.end() - 3, arrived.end()), BytesOf("end"));
}

// On a pty the exclusive hold belongs to the terminal and outlives the descriptor while the
// other side is open; the port gives it back on every way it lets go of the device, so that
// another user's next open is not refused.
TEST(SerialPortExclusive, TheHoldIsGivenBackWheneverThePortLetsGo)
{
    PtyPair pty;
    struct Case
    {
        const char* name;
        void (*letGo)(SerialPort&);
    };
    const Case cases[] = {
        {"Close", [](SerialPort& port) { port.Close(); }},
        {"Detach", [](SerialPort& port) { port.Detach(); }},
        {"ReleaseExclusiveHold", [](SerialPort& port) { port.ReleaseExclusiveHold(); }},
    };
    for (const Case& c : cases)
    {
        SerialPort port;
        ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr)) << c.name;
        EXPECT_TRUE(HeldExclusively(pty.slave())) << c.name;
        c.letGo(port);
        EXPECT_FALSE(HeldExclusively(pty.slave())) << c.name;
    }

    // A reset by reopening holds it again once the line is back.
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    ASSERT_TRUE(port.Reopen(0));
    EXPECT_TRUE(HeldExclusively(pty.slave()));
}

// Only root gets past another program's exclusive hold; the port then leaves it to that program.
TEST(SerialPortExclusive, AHoldFoundThereIsLeftToItsOwner)
{
    PtyPair pty;
    ASSERT_EQ(ioctl(pty.slave(), TIOCEXCL), 0);
    SerialPort port;
    StderrCapture err;
    if (!port.Open(pty.slavePath().c_str(), nullptr))
    {
        EXPECT_NE(err.text().find("it is in use"), std::string::npos) << err.text();
        GTEST_SKIP() << "only root opens a port held exclusively";
    }
    port.Close();
    EXPECT_TRUE(HeldExclusively(pty.slave()));
    // Nor is its board reset under it by a touch.
    PortOpenFailure failure;
    EXPECT_FALSE(SerialPort::TouchPath(pty.slavePath().c_str(), 1200, &failure));
    EXPECT_EQ(failure.error, EBUSY);
    EXPECT_TRUE(HeldExclusively(pty.slave()));
    termios attr = SlaveSettings(pty);
    EXPECT_NE(cfgetospeed(&attr), speed_t(B1200));
}

TEST(SerialPortRate, AnyRateTheLineTakesIsSetAndSeenOnTheFarSide)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), "115200"));
    for (uint32_t rate : {250000u, 500000u, 1000000u, 2000000u, 31250u, 74880u, 9600u})
    {
        ASSERT_TRUE(port.SetBaudRate(rate)) << rate;
        EXPECT_EQ(port.BaudRate(), rate);
        LineRates seen = ReadLineRates(pty.master());
        EXPECT_EQ(seen.output, rate);
        EXPECT_EQ(seen.input, rate);
        // Nothing but the rate has changed.
        termios attr{};
        ASSERT_EQ(tcgetattr(pty.master(), &attr), 0);
        EXPECT_EQ(attr.c_iflag, 0u) << rate;
        EXPECT_EQ(attr.c_lflag, 0u) << rate;
        EXPECT_EQ(attr.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
                  tcflag_t(CS8 | CLOCAL | CREAD))
            << rate;
    }
    // A table rate after a numbered one is the table's constant again.
    ASSERT_TRUE(port.SetBaudRate(57600));
    termios attr{};
    ASSERT_EQ(tcgetattr(pty.master(), &attr), 0);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B57600));

    EXPECT_FALSE(port.SetBaudRate(0));
    EXPECT_EQ(port.BaudRate(), 57600u);
    EXPECT_EQ(ReadLineRates(pty.master()).output, 57600u);
}

// A reopen (the reset of a board without modem lines) and a move to another device keep the
// rate the line was set to, and its marks, also where the rate has no constant.
TEST(SerialPortRate, ARateOutsideTheTableAndTheMarksOutliveAReopen)
{
    PtyPair pty;
    TempDir dir;
    std::string link = dir.at("port");
    ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(link.c_str(), "115200"));
    ASSERT_TRUE(port.SetBaudRate(250000));
    ASSERT_TRUE(port.MarkLineErrors(true));
    ASSERT_TRUE(port.Reopen(0));
    EXPECT_EQ(ReadLineRates(pty.master()).output, 250000u);
    EXPECT_EQ(SlaveSettings(pty).c_iflag & (PARMRK | INPCK), tcflag_t(PARMRK | INPCK));

    PtyPair other;
    PortOpenFailure failure;
    ASSERT_TRUE(port.MoveToPath(other.slavePath().c_str(), &failure)) << failure.error;
    EXPECT_EQ(ReadLineRates(other.master()).output, 250000u);
    EXPECT_EQ(SlaveSettings(other).c_iflag & (PARMRK | INPCK), tcflag_t(PARMRK | INPCK));
}

// With the marks on, a real 0xFF comes doubled, so that 0xFF 0x00 can only mean a byte that
// came with an error; off again, every byte is itself.
TEST(SerialPortLine, MarkedErrorsDoubleARealFF)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), "115200"));
    auto receive = [&](const Bytes& sent, size_t count)
    {
        pty.write(sent);
        Bytes got;
        uint8_t buf[16];
        while (got.size() < count && WaitReadable(port.Fd(), kTimeout))
        {
            size_t n = port.Read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    };
    ASSERT_TRUE(port.MarkLineErrors(true));
    termios attr = SlaveSettings(pty);
    EXPECT_EQ(attr.c_iflag & (PARMRK | INPCK | IGNPAR | ISTRIP), tcflag_t(PARMRK | INPCK));
    EXPECT_EQ(receive({0x41, 0xFF, 0x00}, 4), (Bytes{0x41, 0xFF, 0xFF, 0x00}));

    ASSERT_TRUE(port.MarkLineErrors(false));
    EXPECT_EQ(SlaveSettings(pty).c_iflag, 0u);
    EXPECT_EQ(receive({0xFF, 0x42}, 2), (Bytes{0xFF, 0x42}));
}

// The board's port that comes back under another name: the same descriptor, now on the new
// device with the same settings, held as the first was, and the first given back.
TEST(SerialPortMove, TheSameDescriptorGoesToTheNewDevice)
{
    PtyPair first;
    PtyPair second;
    SerialPort port;
    ASSERT_TRUE(port.Open(first.slavePath().c_str(), "57600"));
    int fd = port.Fd();

    StderrCapture err;
    PortOpenFailure failure;
    ASSERT_TRUE(port.MoveToPath(second.slavePath().c_str(), &failure)) << failure.error;
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(port.Fd(), fd);
    EXPECT_STREQ(port.Path(), second.slavePath().c_str());
    EXPECT_TRUE(SameDevice(fd, second.slavePath()));
    EXPECT_EQ(port.Write("new", 3), 3u);
    EXPECT_EQ(second.readExactly(3, kTimeout), BytesOf("new"));
    EXPECT_EQ(first.readSome(Millis(50)), Bytes());
    termios attr = SlaveSettings(second);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B57600));
    EXPECT_EQ(attr.c_lflag, 0u);
    EXPECT_TRUE(HeldExclusively(second.slave()));
    EXPECT_FALSE(HeldExclusively(first.slave()));
    // The first device's lock went with it.
    SerialPort other;
    EXPECT_TRUE(other.Open(first.slavePath().c_str(), nullptr));
    // A reattach after a loss goes to the new name; a detached port moves too.
    port.Detach();
    ASSERT_TRUE(port.Reattach());
    EXPECT_TRUE(SameDevice(fd, second.slavePath()));
    port.Detach();
    other.Close();
    ASSERT_TRUE(port.MoveToPath(first.slavePath().c_str(), &failure)) << failure.error;
    EXPECT_FALSE(port.IsDetached());
    EXPECT_TRUE(SameDevice(fd, first.slavePath()));
}

// A move that cannot be made changes nothing and says why, without a message.
TEST(SerialPortMove, AFailedMoveLeavesThePortAsItWas)
{
    PtyPair line;
    PtyPair taken;
    SerialPort holder;
    ASSERT_TRUE(holder.Open(taken.slavePath().c_str(), nullptr));
    struct Case
    {
        std::string path;
        int error;
        bool named; // the holder is named
    };
    const Case cases[] = {
        {"/dev/no-such-tty-xyz", ENOENT, false},
        {"no-such-tty-xyz", ENOENT, false},
        {taken.slavePath(), EBUSY, true},
        {"/" + std::string(PATH_MAX, 'a'), ENAMETOOLONG, false},
    };
    SerialPort port;
    ASSERT_TRUE(port.Open(line.slavePath().c_str(), nullptr));
    int fd = port.Fd();
    for (const Case& c : cases)
    {
        StderrCapture err;
        PortOpenFailure failure;
        EXPECT_FALSE(port.MoveToPath(c.path.c_str(), &failure)) << c.path;
        EXPECT_EQ(failure.error, c.error) << c.path;
        if (c.named)
        {
            EXPECT_EQ(failure.holder.find(std::to_string(getpid()) + " ("), 0u) << failure.holder;
        }
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(port.Fd(), fd);
        EXPECT_STREQ(port.Path(), line.slavePath().c_str());
        EXPECT_TRUE(HeldExclusively(line.slave()));
        EXPECT_EQ(port.Write("x", 1), 1u);
        EXPECT_EQ(line.readExactly(1, kTimeout), BytesOf("x")) << c.path;
    }
}

// The touch leaves the line at its rate with the hang-up on close, which a 32u4 sketch takes
// for the order to reset into its bootloader, and takes nothing with it.
TEST(SerialPortTouch, TheDeviceIsLeftAtTheRateAndFree)
{
    PtyPair pty;
    PortOpenFailure failure;
    StderrCapture err;
    ASSERT_TRUE(SerialPort::TouchPath(pty.slavePath().c_str(), 1200, &failure)) << failure.error;
    termios attr = SlaveSettings(pty);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B1200));
    EXPECT_NE(attr.c_cflag & HUPCL, 0u);
    EXPECT_FALSE(HeldExclusively(pty.slave()));
    SerialPort after;
    EXPECT_TRUE(after.Open(pty.slavePath().c_str(), nullptr));
    EXPECT_EQ(err.text(), "");

    // A port held by another program is not touched.
    PtyPair taken;
    SerialPort holder;
    ASSERT_TRUE(holder.Open(taken.slavePath().c_str(), "115200"));
    EXPECT_FALSE(SerialPort::TouchPath(taken.slavePath().c_str(), 1200, &failure));
    EXPECT_EQ(failure.error, EBUSY);
    EXPECT_EQ(failure.holder.find(std::to_string(getpid()) + " ("), 0u) << failure.holder;
    attr = SlaveSettings(taken);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B115200));
}

// The port's own device: let go of for the touch, and brought back with the port's settings.
TEST(SerialPortTouch, ThePortLetsGoOfItsDeviceAndComesBack)
{
    PtyPair pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), "115200"));
    int fd = port.Fd();
    PortOpenFailure failure;
    ASSERT_TRUE(port.Touch(1200, &failure)) << failure.error;
    termios attr = SlaveSettings(pty);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B1200));
    EXPECT_FALSE(SameDevice(fd, pty.slavePath()));
    EXPECT_TRUE(port.IsDetached());
    EXPECT_EQ(port.Write("lost", 4), 4u);

    ASSERT_TRUE(port.Reattach());
    EXPECT_FALSE(port.IsDetached());
    attr = SlaveSettings(pty);
    EXPECT_EQ(cfgetospeed(&attr), speed_t(B115200));
    EXPECT_EQ(port.Write("back", 4), 4u);
    EXPECT_EQ(pty.readExactly(4, kTimeout), BytesOf("back"));
}

// Another program that has the port open is named; a port that no other program has open
// gives no warning. (The far end of a pseudo-terminal, which another program holds when the
// built program runs, is left out too: the shared-port end-to-end tests show that.) The other
// program opened it first: the port's exclusive hold keeps later opens out, but for root's.
TEST(SerialPortExclusive, OtherProgramsThatHaveThePortOpenAreNamed)
{
    PtyPair pty;
    {
        SerialPort port;
        ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
        StderrCapture err;
        port.WarnAboutOtherOpeners();
        EXPECT_EQ(err.text(), "");
    }
    OtherReader reader(pty.slavePath());
    ASSERT_GT(reader.pid(), 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath().c_str(), nullptr));
    StderrCapture err;
    port.WarnAboutOtherOpeners();
    EXPECT_EQ(err.text(), "cat (pid " + std::to_string(reader.pid()) +
                              ") also has the port open: it may take the bootloader's answers\n");
}

#ifdef AVR_BOARD_BINARY
// An application at a rate the table lacks: the simulated board takes the host's rate as set,
// and its greeting comes through only when the two rates agree.
TEST(SerialPortRate, AnApplicationAtARateOutsideTheTableIsHeard)
{
    const std::string greeting = "Hello from tarvik's demo board!\r\n";
    for (uint32_t rate : {250000u, 1000000u})
    {
        BoardKind kind = kOptibootATmega328P;
        kind.baud = rate;
        BoardOptions options;
        options.mcu = kind.mcu;
        options.loadFlash = DemoFile(HELLO_DIR, "hello", kind, "bin");
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady());
        SerialPort port;
        ASSERT_TRUE(port.Open(board.linePath().c_str(), "115200"));
        ASSERT_TRUE(port.SetBaudRate(rate));

        std::string heard;
        auto deadline = std::chrono::steady_clock::now() + Millis(5000);
        while (heard.find(greeting) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline && WaitReadable(port.Fd(), kTimeout))
        {
            char buf[256];
            heard.append(buf, port.Read(buf, sizeof buf));
        }
        EXPECT_NE(heard.find(greeting), std::string::npos) << rate << ": " << heard;
    }
}
#endif
