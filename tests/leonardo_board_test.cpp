// The simulated ATmega32u4 board against real peers: avrdude programs it through its bootloader
// after the 1200-baud touch, and raw AVR109 bytes probe what makes the USB bootloader hard to
// talk to: the 16-byte packets and the rest of a packet dropped after each command, the timeout
// that starts the application, the locked boot section, the port that comes back under another
// name or is held by another process for a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "AvrBoard.h"
#include "LeonardoBoard.h"
#include "ProgramFiles.h"

#ifdef LEONARDO_BOARD_BINARY

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kReady(5000);
const Millis kPort(3000);   // a port to leave or to come back, with room for a loaded machine
const Millis kAnswer(1000); // a bootloader's answer
const Millis kSilence(200); // long enough to show that no more is coming
const Millis kProof(2000);  // the application's proof line, sent every 500 ms
const size_t kAppFlash32u4 = 0x7000;

bool HaveAvrdude()
{
    return access(AVRDUDE_BINARY, X_OK) == 0;
}

int ElapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<Millis>(Clock::now() - since).count());
}

// An application image as the board loads it and as a host sends it.
struct Application
{
    Bytes bytes;
    std::string bin;
    std::string hex;
};

Application MakeApplication(const TempDir& dir, const std::string& name, size_t size, uint8_t seed)
{
    Bytes bytes = ProgramBytes(size, seed);
    return {bytes, dir.file(name + ".bin", std::string(bytes.begin(), bytes.end())),
            dir.file(name + ".hex", IntelHex(0, bytes))};
}

// The application flash after `image` was written to an erased one.
Bytes FlashWith(const Bytes& image, size_t appFlashSize)
{
    Bytes flash(appFlashSize, 0xff);
    std::copy(image.begin(), image.end(), flash.begin());
    return flash;
}

Bytes Command(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Concat(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// 'A' with the word address of byte `address`.
Bytes SetAddress(uint32_t address)
{
    uint32_t word = address / 2;
    return {'A', static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

Bytes BlockCommand(char command, size_t size, char memory)
{
    return {static_cast<uint8_t>(command), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size), static_cast<uint8_t>(memory)};
}

// One command to a bootloader, as a host must send it: alone in its write, then its answer.
Bytes Ask(LineClient& line, const Bytes& command, size_t answerSize, Millis timeout = kAnswer)
{
    line.write(command);
    return line.readExactly(answerSize, timeout);
}

const Bytes kCr = {'\r'};
const std::string kIdentifier = "CATERIN";

// The application's port, opened as a terminal would, until its proof line for `flash`.
::testing::AssertionResult ApplicationRuns(const std::string& link, const Bytes& flash)
{
    if (!WaitForLink(link, kPort))
        return ::testing::AssertionFailure() << "the application's port did not come back";
    LineClient app(link, 115200);
    std::string expected = LeonardoProofLine(flash);
    std::string got = app.readUntil(expected, kProof);
    if (got.find(expected) == std::string::npos)
        return ::testing::AssertionFailure() << "expected " << expected << "got " << got;
    return ::testing::AssertionSuccess();
}

// Reads a descriptor that was opened without touching its settings until `text` has come.
bool ReadsUntil(int fd, const std::string& text, Millis timeout)
{
    std::string got;
    auto deadline = Clock::now() + timeout;
    while (got.find(text) == std::string::npos && Clock::now() < deadline)
    {
        pollfd readable = {fd, POLLIN, 0};
        char buffer[256];
        if (poll(&readable, 1, 10) == 1)
        {
            ssize_t count = read(fd, buffer, sizeof buffer);
            if (count <= 0)
                return false;
            got.append(buffer, static_cast<size_t>(count));
        }
    }
    return got.find(text) != std::string::npos;
}

// True once reading `fd` shows the other end gone (0 bytes, or EIO), whatever came before.
bool HangsUp(int fd, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        pollfd readable = {fd, POLLIN, 0};
        char buffer[256];
        if (poll(&readable, 1, 10) != 1)
            continue;
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno == EIO))
            return true;
    }
    return false;
}

// ---- avrdude -------------------------------------------------------------------------------

class AvrdudeAfterTheTouch : public ::testing::TestWithParam<bool>
{
};

TEST_P(AvrdudeAfterTheTouch, ProgramsTheBoardAndTheNewApplicationRuns)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    TempDir dir;
    Application old = MakeApplication(dir, "old", 1000, 0x11);
    Application fresh = MakeApplication(dir, "fresh", 20 * 1024, 0x5a);
    LeonardoOptions options;
    options.loadFlash = old.bin;
    options.bootloaderElsewhere = GetParam();
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    ASSERT_TRUE(board.touch());

    TarvikProcess avrdude({"-c", "avr109", "-p", "m32u4", "-P", board.bootloaderLink(), "-b",
                           "57600", "-D", "-U", "flash:w:" + fresh.hex + ":i"},
                          TarvikProcess::Input::DevNull, AVRDUDE_BINARY);
    ExitInfo exit = avrdude.wait(Millis(30000));
    ASSERT_TRUE(exit.finished) << avrdude.err();
    EXPECT_EQ(exit.code, 0) << avrdude.err();
    EXPECT_NE(avrdude.err().find("20480 bytes of flash verified"), std::string::npos)
        << avrdude.err();

    // avrdude's 'E': the bootloader leaves, and the new application comes back under its name.
    ASSERT_TRUE(WaitForLinkGone(board.bootloaderLink(), kPort));
    Bytes expected = FlashWith(fresh.bytes, kAppFlash32u4);
    EXPECT_TRUE(ApplicationRuns(board.appLink(), expected));

    Bytes flash;
    ExitInfo boardExit = board.stop(flash);
    EXPECT_TRUE(boardExit.exited && boardExit.code == 0) << board.process().err();
    EXPECT_TRUE(flash == expected);
    EXPECT_EQ(DiscardedBytesLine(board.process().err()), kNothingDiscarded);
}

INSTANTIATE_TEST_SUITE_P(Bootloader, AvrdudeAfterTheTouch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "UnderAnotherName" : "UnderTheSameName"; });

// ---- the touch and the reset button ---------------------------------------------------------

// Another descriptor of the port, opened as it is (still at 1200 baud) and held.
enum class Held
{
    None,
    Before, // opened before the touch's close, which then is not the last one
    After,  // opened once the watchdog is armed, well before it runs out
};

struct TouchCase
{
    const char* name;
    LineSetting setting;
    Held held;
    bool resets;
};

void PrintTo(const TouchCase& touch, std::ostream* out)
{
    *out << touch.name;
}

class Touch : public ::testing::TestWithParam<TouchCase>
{
};

// The sketch resets into the bootloader on DTR falling at 1200 baud: the host's driver lowers DTR
// at the last close, and only with HUPCL; opening again raises it, which calls the reset off.
TEST_P(Touch, ResetsIntoTheBootloaderOnlyOnDtrFallingAt1200Baud)
{
    const TouchCase& touch = GetParam();
    TempDir dir;
    Application app = MakeApplication(dir, "app", 600, 0x33);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.verbose = touch.held == Held::After; // to see the watchdog armed
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    std::string appNode = LinkTarget(board.appLink());
    auto holdPort = [&] { return open(board.appLink().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); };

    int held = touch.held == Held::Before ? holdPort() : -1;
    ASSERT_TRUE(OpenAndClose(board.appLink(), touch.setting));
    if (touch.held == Held::After)
    {
        ASSERT_TRUE(board.process().waitForError("the watchdog is armed", kAnswer));
        held = holdPort();
    }
    if (!touch.resets)
    {
        // Well past the 120 ms watchdog and the enumeration.
        EXPECT_FALSE(WaitForLinkGone(board.appLink(), Millis(400)));
        EXPECT_EQ(LinkTarget(board.appLink()), appNode);
        Bytes flash = FlashWith(app.bytes, kAppFlash32u4);
        if (held >= 0)
            EXPECT_TRUE(ReadsUntil(held, LeonardoProofLine(flash), kProof));
        else
            EXPECT_TRUE(ApplicationRuns(board.appLink(), flash));
        if (held >= 0)
            close(held);
        return;
    }
    ASSERT_TRUE(WaitForLinkGone(board.appLink(), kPort));
    ASSERT_TRUE(WaitForLink(board.bootloaderLink(), kPort));
    LineClient bootloader(board.bootloaderLink(), 57600);
    EXPECT_EQ(Ask(bootloader, Command("S"), 7), Command(kIdentifier));
}

const TouchCase kTouches[] = {
    {"At1200Baud", {1200}, Held::None, true},
    {"At1200BaudSetAsANumber", {1200, true}, Held::None, true},
    {"WithoutHupclDtrStaysUp", {1200, false, false}, Held::None, false},
    {"AtAnotherRate", {9600}, Held::None, false},
    {"NotTheLastClose", {1200}, Held::Before, false},
    {"OpenedAgainBeforeTheWatchdogRunsOut", {1200}, Held::After, false},
};

INSTANTIATE_TEST_SUITE_P(Line, Touch, ::testing::ValuesIn(kTouches),
                         [](const ::testing::TestParamInfo<TouchCase>& info)
                         { return info.param.name; });

// The application proves its flash and echoes keys; the reset button takes the device off the
// bus under the host's open descriptor, which hangs up, and the bootloader comes up beside it.
TEST(LeonardoBoard, TheResetButtonHangsUpTheHostAndStartsTheBootloader)
{
    TempDir dir;
    Application app = MakeApplication(dir, "app", 3000, 0x44);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.bootloaderElsewhere = true;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    std::string proof = LeonardoProofLine(FlashWith(app.bytes, kAppFlash32u4));
    {
        LineClient line(board.appLink(), 115200);
        EXPECT_NE(line.readUntil(proof, kProof).find(proof), std::string::npos);
        line.write(Command("keys"));
        EXPECT_NE(line.readUntil("keys", kAnswer).find("keys"), std::string::npos);
    }

    int held = open(board.appLink().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    board.pressReset();
    EXPECT_TRUE(HangsUp(held, kPort));
    EXPECT_TRUE(LinkTarget(board.appLink()).empty());
    ASSERT_TRUE(WaitForLink(board.bootloaderLink(), kPort));
    close(held);
    LineClient bootloader(board.bootloaderLink(), 57600);
    EXPECT_EQ(Ask(bootloader, Command("S"), 7), Command(kIdentifier));
}

// ---- the packets ---------------------------------------------------------------------------

struct PacketCase
{
    const char* what;
    Bytes write; // in one write
    Bytes answer;
    size_t discarded;
};

// Each write reaches the bootloader as 16-byte packets; after a command the rest of its packet
// is dropped, but a command's own bytes may run on into the next packet.
TEST(LeonardoBoard, TheBootloaderDropsTheRestOfAPacketAfterEachCommand)
{
    LeonardoBoard board(LEONARDO_BOARD_BINARY); // an erased flash: the bootloader runs
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.appLink(), 57600);

    Bytes fifteenAs(15, 'a');
    Bytes eepromBlock = Concat(BlockCommand('B', 16, 'E'), ProgramBytes(16, 0x21));
    const PacketCase cases[] = {
        {"two commands in one write", Command("Sa"), Command(kIdentifier), 1},
        {"a packet's 17th byte starts the next packet", Concat(Concat({'S'}, fifteenAs), {'p'}),
         Command(kIdentifier + "S"), 15},
        {"a command across two packets", eepromBlock, kCr, 0},
        {"an unknown command", Command("v"), Command("?"), 0},
        {"escape", {27}, {}, 0},
        {"the block read back", Concat(SetAddress(0), BlockCommand('g', 16, 'E')), kCr, 4},
    };
    size_t discarded = 0;
    for (const PacketCase& packet : cases)
    {
        line.write(packet.write);
        EXPECT_EQ(line.readExactly(packet.answer.size() + 1, kSilence), packet.answer)
            << packet.what;
        discarded += packet.discarded;
    }
    // The 'g' sent with the 'A' above was dropped; alone in its write it is answered.
    EXPECT_EQ(Ask(line, BlockCommand('g', 16, 'E'), 16), ProgramBytes(16, 0x21));

    Bytes flash;
    board.stop(flash);
    char expected[128];
    snprintf(expected, sizeof expected,
             "leonardo-board: %zu bytes from the host were discarded (after a command: %zu, at a "
             "detach: 0)",
             discarded, discarded);
    EXPECT_EQ(DiscardedBytesLine(board.process().err()), expected);
}

// ---- the timeout ---------------------------------------------------------------------------

struct TimeoutCase
{
    const char* name;
    Bytes command; // sent 500 ms after the bootloader's port appeared; empty: nothing
    size_t answerSize;
    int earliestMs; // when the bootloader may leave, from its port's appearance
    int latestMs;
};

void PrintTo(const TimeoutCase& timeout, std::ostream* out)
{
    *out << timeout.name;
}

class Timeout : public ::testing::TestWithParam<TimeoutCase>
{
};

// With a 1500 ms timeout the bootloader leaves about 1450 ms after its port appeared (the count
// starts at the reset, 50 ms before): a block command starts the count again, 'E' leaves only
// 500 ms of it, other commands leave it alone. Then the application runs again.
TEST_P(Timeout, TheBootloaderLeavesWhenItsCountRunsOut)
{
    const TimeoutCase& timeout = GetParam();
    TempDir dir;
    Application app = MakeApplication(dir, "app", 800, 0x55);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.timeoutMs = 1500;
    options.bootloaderElsewhere = true;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    ASSERT_TRUE(board.touch());
    auto appeared = Clock::now();

    LineClient line(board.bootloaderLink(), 57600);
    if (!timeout.command.empty())
    {
        std::this_thread::sleep_until(appeared + Millis(500));
        EXPECT_EQ(Ask(line, timeout.command, timeout.answerSize).size(), timeout.answerSize);
    }
    ASSERT_TRUE(WaitForLinkGone(board.bootloaderLink(), Millis(5000)));
    int leftMs = ElapsedMs(appeared);
    EXPECT_GE(leftMs, timeout.earliestMs);
    EXPECT_LE(leftMs, timeout.latestMs);
    EXPECT_TRUE(ApplicationRuns(board.appLink(), FlashWith(app.bytes, kAppFlash32u4)));
}

const TimeoutCase kTimeouts[] = {
    {"WithoutACommand", {}, 0, 1300, 1800},
    {"AfterAnotherCommand", Command("S"), 7, 1300, 1800},
    {"AfterABlockCommand", BlockCommand('g', 0, 'F'), 0, 1850, 2400},
    {"AfterTheLeaveCommand", Command("E"), 1, 850, 1300},
};

INSTANTIATE_TEST_SUITE_P(Bootloader, Timeout, ::testing::ValuesIn(kTimeouts),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info)
                         { return info.param.name; });

// The count runs only while there is an application: with an erased word 0 the bootloader stays,
// until a block writes page 0; then it leaves, and what it wrote runs.
TEST(LeonardoBoard, WithoutAnApplicationTheBootloaderStays)
{
    LeonardoOptions options;
    options.timeoutMs = 500;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    std::string node = LinkTarget(board.appLink());
    LineClient line(board.appLink(), 57600);
    EXPECT_FALSE(WaitForLinkGone(board.appLink(), Millis(1000)));
    EXPECT_EQ(Ask(line, Command("S"), 7), Command(kIdentifier));

    Bytes jump = {0x0c, 0x94, 0x5c, 0x00};
    EXPECT_EQ(Ask(line, SetAddress(0), 1), kCr);
    EXPECT_EQ(Ask(line, Concat(BlockCommand('B', jump.size(), 'F'), jump), 1), kCr);
    ASSERT_TRUE(WaitForLinkGone(board.appLink(), kPort));
    EXPECT_TRUE(ApplicationRuns(board.appLink(), FlashWith(jump, kAppFlash32u4)));
}

// ---- the flash -----------------------------------------------------------------------------

struct ChipCase
{
    const char* mcu;
    uint32_t bootStart;
    Bytes signature; // as 's' sends it
};

void PrintTo(const ChipCase& chip, std::ostream* out)
{
    *out << chip.mcu;
}

class LockedBoot : public ::testing::TestWithParam<ChipCase>
{
};

// The last application page takes a block; the first page of the boot section keeps what it
// holds, and the flash read back through the bootloader shows both.
TEST_P(LockedBoot, ABlockAimedAtTheBootSectionChangesNothing)
{
    const ChipCase& chip = GetParam();
    LeonardoOptions options;
    options.mcu = chip.mcu;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.appLink(), 57600);
    EXPECT_EQ(Ask(line, Command("s"), 3), chip.signature);

    Bytes page = ProgramBytes(128, 0x66);
    uint32_t lastPage = chip.bootStart - 128;
    for (uint32_t address : {lastPage, chip.bootStart})
    {
        EXPECT_EQ(Ask(line, SetAddress(address), 1), kCr);
        EXPECT_EQ(Ask(line, Concat(BlockCommand('B', 128, 'F'), page), 1), kCr);
    }
    EXPECT_EQ(Ask(line, SetAddress(lastPage), 1), kCr);
    EXPECT_EQ(Ask(line, BlockCommand('g', 256, 'F'), 256), Concat(page, Bytes(128, 0xff)));

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), chip.bootStart);
    EXPECT_EQ(Bytes(flash.end() - 128, flash.end()), page);
}

INSTANTIATE_TEST_SUITE_P(Chip, LockedBoot,
                         ::testing::Values(ChipCase{"atmega32u4", 0x7000, {0x87, 0x95, 0x1e}},
                                           ChipCase{"atmega16u4", 0x3000, {0x88, 0x94, 0x1e}}),
                         [](const ::testing::TestParamInfo<ChipCase>& info)
                         { return std::string(info.param.mcu); });

// A page write only clears bits, so a block erases its page first; the 'C'/'c'/'m' path does
// not, and what it writes over old data keeps the old zeros.
TEST(LeonardoBoard, APageWriteWithoutAnEraseKeepsTheOldZeros)
{
    LeonardoBoard board(LEONARDO_BOARD_BINARY);
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.appLink(), 57600);
    const uint32_t page = 0x1000;
    EXPECT_EQ(Ask(line, SetAddress(page), 1), kCr);
    EXPECT_EQ(Ask(line, Concat(BlockCommand('B', 2, 'F'), {0xf0, 0x0f}), 1), kCr);
    // 'C' loads the whole word with the byte as its low half; 'm' writes the page the current
    // address is in.
    EXPECT_EQ(Ask(line, SetAddress(page), 1), kCr);
    EXPECT_EQ(Ask(line, {'C', 0x3c}, 1), kCr);
    EXPECT_EQ(Ask(line, {'m'}, 1), kCr);
    EXPECT_EQ(Ask(line, SetAddress(page), 1), kCr);
    EXPECT_EQ(Ask(line, {'R'}, 2), Bytes({0x00, 0x30})); // high byte first
}

// ---- the busy port -------------------------------------------------------------------------

// The process that holds a lock on `path`, from the kernel's list; 0 for none.
long LockHolder(const std::string& path)
{
    struct stat node;
    if (stat(path.c_str(), &node) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
    {
        long pid;
        unsigned major;
        unsigned minor;
        unsigned long inode;
        char kind[16];
        if (sscanf(line.c_str(), "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor,
                   &inode) == 5 &&
            std::string(kind) == "FLOCK" && major == major(node.st_dev) &&
            minor == minor(node.st_dev) && inode == node.st_ino)
            return pid;
    }
    return 0;
}

std::string ProcessName(long pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// For --busy-ms after it appears, another process holds the bootloader's port under an
// exclusive lock; then the host gets the lock and the bootloader answers.
TEST(LeonardoBoard, AnotherProcessHoldsTheNewPortForAWhile)
{
    TempDir dir;
    Application app = MakeApplication(dir, "app", 500, 0x77);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.busyMs = 400;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    ASSERT_TRUE(board.touch());
    auto appeared = Clock::now();

    LineClient line(board.bootloaderLink(), 57600);
    int fd = open(board.bootloaderLink().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    int error = errno;
    EXPECT_NE(locked, 0);
    EXPECT_EQ(error, EWOULDBLOCK);
    long holder = LockHolder(board.bootloaderLink());
    EXPECT_NE(holder, 0);
    EXPECT_NE(holder, board.process().pid());
    EXPECT_EQ(ProcessName(holder), "port-probe");

    while (flock(fd, LOCK_EX | LOCK_NB) != 0 && ElapsedMs(appeared) < 3000)
        usleep(1000);
    EXPECT_GE(ElapsedMs(appeared), 350);
    EXPECT_LT(ElapsedMs(appeared), 3000);
    close(fd);
    EXPECT_EQ(Ask(line, Command("S"), 7), Command(kIdentifier));
}

} // namespace

#else

TEST(LeonardoBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated ATmega32u4 board is not built";
}

#endif
