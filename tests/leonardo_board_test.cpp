// The simulated ATmega32u4 board against real peers: avrdude programs it through its bootloader
// after the 1200-baud touch, and raw AVR109 bytes probe what makes the USB bootloader hard to
// talk to: the 16-byte packets and the rest of a packet dropped after each command, the timeout
// that starts the application, the locked boot section, the port that comes back under another
// name or is held by another process for a while, a modem manager's probe that talks to it
// first. tarvik's own port identity reads the sysfs and udev files the board lays out for its
// USB device, also with two boards on one hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "AvrBoard.h"
#include "LeonardoBoard.h"
#include "PortIdentity.h"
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

// Caterina's 'B' and 'g' with 'E' move the EEPROM a byte per address step, and its fuse and lock
// reads answer as the Leonardo's chip: avrdude reads the preloaded EEPROM, writes all 1 KiB,
// reads it back, and the board's dump holds what it wrote.
TEST(LeonardoBoard, AvrdudeWritesAndReadsTheWholeEepromAndReadsTheFuses)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    TempDir dir;
    Bytes preload = ProgramBytes(300, 0x19);
    Bytes written = ProgramBytes(1024, 0x6b);
    LeonardoOptions options; // no application: the bootloader runs and stays
    options.loadEeprom = dir.file("preload.bin", std::string(preload.begin(), preload.end()));
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));

    std::string before = dir.at("before.bin");
    std::string after = dir.at("after.bin");
    TarvikProcess avrdude({"-c",
                           "avr109",
                           "-p",
                           "m32u4",
                           "-P",
                           board.appLink(),
                           "-b",
                           "57600",
                           "-D",
                           "-U",
                           "eeprom:r:" + before + ":r",
                           "-U",
                           "eeprom:w:" + dir.file("ee.hex", IntelHex(0, written)) + ":i",
                           "-U",
                           "eeprom:r:" + after + ":r",
                           "-U",
                           "lfuse:r:-:h",
                           "-U",
                           "hfuse:r:-:h",
                           "-U",
                           "efuse:r:-:h",
                           "-U",
                           "lock:r:-:h"},
                          TarvikProcess::Input::DevNull, AVRDUDE_BINARY);
    ExitInfo exit = avrdude.wait(Millis(60000));
    ASSERT_TRUE(exit.finished) << avrdude.err();
    EXPECT_EQ(exit.code, 0) << avrdude.err();
    Bytes erasedRest(1024 - preload.size(), 0xff);
    EXPECT_TRUE(ReadWholeFile(before) == Concat(preload, erasedRest));
    EXPECT_TRUE(ReadWholeFile(after) == written);
    // The extended fuse is burnt as 0xcb; the four bits the chip lacks read as 1.
    EXPECT_EQ(avrdude.out(), "0xff\n0xd8\n0xfb\n0xef\n");

    Bytes flash;
    ExitInfo boardExit = board.stop(flash);
    EXPECT_TRUE(boardExit.exited && boardExit.code == 0) << board.process().err();
    EXPECT_TRUE(board.dumpedEeprom() == written);
}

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

// ---- faults on demand ----------------------------------------------------------------------

struct FaultCase
{
    const char* name;
    const char* fault;
    std::vector<Bytes> answers; // to the three blocks sent, in turn; none: no answer comes
    std::vector<bool> written;  // which of the three pages the flash holds afterwards
    bool resets;                // the device leaves the bus at the block, and its bootloader
                                // comes back
};

void PrintTo(const FaultCase& fault, std::ostream* out)
{
    *out << fault.name;
}

class Fault : public ::testing::TestWithParam<FaultCase>
{
};

// --fault strikes at the second flash block, once: the blocks before it and after it go as
// always. Silent, the bootloader takes the third block no more and leaves at its timeout; reset,
// it leaves the bus at once and comes back as the bootloader.
TEST_P(Fault, StrikesAtItsBlockAsARealBoardCan)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    Application old = MakeApplication(dir, "old", 3 * 128, 0x11);
    Bytes fresh = ProgramBytes(3 * 128, 0x6b);
    LeonardoOptions options;
    options.loadFlash = old.bin;
    options.timeoutMs = 1500;
    options.bootloaderElsewhere = true;
    options.fault = c.fault;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    ASSERT_TRUE(board.touch());
    std::string bootloaderNode = LinkTarget(board.bootloaderLink());

    LineClient line(board.bootloaderLink(), 57600);
    EXPECT_EQ(Ask(line, SetAddress(0), 1), kCr);
    for (size_t block = 0; block < c.answers.size(); ++block)
    {
        Bytes page(fresh.begin() + 128 * block, fresh.begin() + 128 * (block + 1));
        Millis wait = c.answers[block].empty() ? kSilence : kAnswer;
        EXPECT_EQ(Ask(line, Concat(BlockCommand('B', 128, 'F'), page), 1, wait), c.answers[block])
            << "block " << block + 1;
    }
    if (c.resets)
    {
        ASSERT_TRUE(WaitForLinkGone(board.bootloaderLink(), kPort) ||
                    LinkTarget(board.bootloaderLink()) != bootloaderNode);
        ASSERT_TRUE(WaitForLink(board.bootloaderLink(), kPort));
        EXPECT_NE(LinkTarget(board.bootloaderLink()), bootloaderNode);
    }
    Bytes expected = FlashWith(old.bytes, kAppFlash32u4);
    for (size_t block = 0; block < c.written.size(); ++block)
        if (c.written[block])
            std::copy(fresh.begin() + 128 * block, fresh.begin() + 128 * (block + 1),
                      expected.begin() + 128 * block);
    if (std::string(c.fault).rfind("silent", 0) == 0)
    {
        ASSERT_TRUE(WaitForLinkGone(board.bootloaderLink(), kPort));
        EXPECT_TRUE(ApplicationRuns(board.appLink(), expected));
    }
    Bytes flash;
    board.stop(flash);
    EXPECT_TRUE(flash == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Board, Fault,
    ::testing::Values(
        FaultCase{"Silent", "silent:2", {kCr, kCr, {}}, {true, true, false}, false},
        FaultCase{"BadAnswer", "bad-answer:2", {kCr, {'?'}, kCr}, {true, true, true}, false},
        FaultCase{"StuckPage", "stuck-page:2", {kCr, kCr, kCr}, {true, false, true}, false},
        FaultCase{"Reset", "reset:2", {kCr, {}}, {true, false, false}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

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

// ---- the modem manager's probe -------------------------------------------------------------

bool HeldExclusively(int fd)
{
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// The names of the processes but this one that have `node` open.
std::vector<std::string> OpenersOf(const std::string& node)
{
    struct stat device;
    std::vector<std::string> names;
    DIR* proc = opendir("/proc");
    if (stat(node.c_str(), &device) != 0 || proc == nullptr)
        return names;
    while (dirent* entry = readdir(proc))
    {
        long pid = strtol(entry->d_name, nullptr, 10);
        std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* dir = pid > 0 && pid != getpid() ? opendir(fds.c_str()) : nullptr;
        bool opens = false;
        while (dir != nullptr && !opens)
        {
            dirent* fd = readdir(dir);
            if (fd == nullptr)
                break;
            struct stat st;
            opens = stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                    st.st_rdev == device.st_rdev;
        }
        if (dir != nullptr)
            closedir(dir);
        if (opens)
            names.push_back(ProcessName(pid));
    }
    closedir(proc);
    return names;
}

// For --probe-ms the probe has the new port for itself: an open fails for all but root, who gets
// in and finds it held. Its "AT\r" was Caterina's 'A' with the word address 0x540D, so a block
// read from there shows the flash at 0xA81A, which the 32 KiB fold to 0x281A; the '\r' that
// answered it went to the probe, not to the host that comes after it.
TEST(LeonardoBoard, AModemProbeHoldsTheBootloadersPortAndLeavesItsAddressSet)
{
    TempDir dir;
    Application app = MakeApplication(dir, "app", 12 * 1024, 0x2d);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.probeMs = 600;
    options.bootloaderElsewhere = true;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady(kReady));
    ASSERT_TRUE(board.touch());
    auto appeared = Clock::now();

    const std::string& link = board.bootloaderLink();
    EXPECT_EQ(OpenersOf(link), std::vector<std::string>{"modem-probe"});
    bool root = geteuid() == 0;
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int error = errno;
    if (root)
    {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(HeldExclusively(fd));
    }
    else
    {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error, EBUSY);
    }
    auto heldStill = [&]
    {
        if (root)
            return HeldExclusively(fd);
        fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd < 0;
    };
    while (heldStill() && ElapsedMs(appeared) < 3000)
        usleep(1000);
    EXPECT_GE(ElapsedMs(appeared), 500);
    EXPECT_LT(ElapsedMs(appeared), 3000);
    EXPECT_FALSE(HeldExclusively(fd));
    close(fd);

    LineClient line(link, 57600);
    line.write(BlockCommand('g', 4, 'F'));
    EXPECT_EQ(line.readExactly(5, kSilence), Bytes(&app.bytes[0x281a], &app.bytes[0x281e]));
}

// ---- the USB device in a tree of sysfs and udev files ---------------------------------------

// Where the tty's USB device sits on the bus: the name of its device's folder ("1-2.3"); "" for
// no tty of that name.
std::string UsbPathOf(const std::string& tree, const std::string& tty)
{
    char resolved[PATH_MAX];
    std::string device = tree + "/sys/class/tty/" + tty + "/device/..";
    if (realpath(device.c_str(), resolved) == nullptr)
        return "";
    std::string path = resolved;
    return path.substr(path.rfind('/') + 1);
}

// The port as tarvik identifies it: "ttyACM0 2341:8036 1-2.3 /dev/serial/by-id/...", "-" for no
// by-id name; "none" when it is no tty of the tree.
std::string Identity(const std::string& tree, const std::string& path)
{
    PortIdentity identity;
    if (!IdentifyPort(path, &identity))
        return "none";
    char usbId[16];
    snprintf(usbId, sizeof usbId, "%04x:%04x", identity.vendor, identity.product);
    return identity.ttyName + " " + usbId + " " + UsbPathOf(tree, identity.ttyName) + " " +
           (identity.byId.empty() ? "-" : identity.byId);
}

// Waits until the port at `path` is `expected`; false when it is not by `timeout`. A device's
// by-id link comes a moment after its node.
::testing::AssertionResult BecomesIdentity(const std::string& tree, const std::string& path,
                                           const std::string& expected, Millis timeout = kPort)
{
    auto deadline = Clock::now() + timeout;
    std::string seen;
    while ((seen = Identity(tree, path)) != expected && Clock::now() < deadline)
        usleep(1000);
    if (seen == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " is " << seen << ", not " << expected;
}

bool IsEmptyFolder(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    int entries = 0;
    while (dirent* entry = readdir(dir))
        entries += entry->d_name[0] != '.';
    closedir(dir);
    return entries == 0;
}

const char kById[] = "/dev/serial/by-id/usb-Arduino_LLC_Arduino_Leonardo_HIDPC7-if00";
const char kHub[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// Each port that comes up is a USB device at the board's path, with the sketch's identity or the
// bootloader's, its serial number (the sketch's only) and the by-id name that follows from it; as
// the device leaves the bus, all of it goes, and only the hub stays.
TEST(LeonardoBoard, ItsUsbDeviceIsInTheTreeWhileItsPortIsOnTheBus)
{
    TempDir tree;
    Application app = MakeApplication(tree, "app", 700, 0x3c);
    LeonardoOptions options;
    options.loadFlash = app.bin;
    options.bootloaderElsewhere = true;
    options.tree = tree.path();
    options.usbPath = "1-2.3";
    options.serial = "HIDPC7";
    TreeRoots roots(tree.path());
    const std::string sketch = "ttyACM0 2341:8036 1-2.3 " + std::string(kById);
    {
        LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
        ASSERT_TRUE(board.waitReady(kReady));
        // By the link, by its name in the tree's /dev, by its by-id name, and in the list.
        for (const std::string& path :
             {board.appLink(), std::string("ttyACM0"), tree.path() + kById})
            EXPECT_EQ(Identity(tree.path(), path), sketch) << path;
        std::vector<PortIdentity> ports = ListSerialPorts();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0].path, "/dev/ttyACM0");

        ASSERT_TRUE(board.touch());
        EXPECT_EQ(Identity(tree.path(), board.appLink()), "none");
        EXPECT_EQ(Identity(tree.path(), board.bootloaderLink()), "ttyACM1 2341:0036 1-2.3 -");
        EXPECT_TRUE(IsEmptyFolder(tree.path() + "/dev/serial/by-id"));

        // The leave command: the sketch comes back, as the same device as before.
        LineClient line(board.bootloaderLink(), 57600);
        EXPECT_EQ(Ask(line, Command("E"), 1), kCr);
        EXPECT_TRUE(BecomesIdentity(tree.path(), board.appLink(), sketch));
        EXPECT_EQ(Identity(tree.path(), board.bootloaderLink()), "none");
    }
    EXPECT_TRUE(IsEmptyFolder(tree.path() + "/sys/class/tty"));
    EXPECT_TRUE(IsEmptyFolder(tree.path() + "/dev/serial/by-id"));
    EXPECT_TRUE(IsEmptyFolder(tree.path() + kHub));
}

struct HubCase
{
    const char* name;
    const char* bootloaderA; // the name A's bootloader comes up under
    const char* bootloaderB;
    bool resetBFirst; // B's reset button pressed before A is touched, not once A has left
};

void PrintTo(const HubCase& hub, std::ostream* out)
{
    *out << hub.name;
}

class TwoBoardsOnAHub : public ::testing::TestWithParam<HubCase>
{
};

// Two Leonardos on one hub share a tree: A (ttyACM0, with a serial number) and B (ttyACM2),
// alike but for where they sit. A is touched; B's bootloader comes up meanwhile, well before A's
// (B takes 50 ms to enumerate, A 800 ms), under the name A's sketch had or under a new one. The
// tree tells the two bootloaders apart by their USB path alone, as Caterina gives no serial
// number. A name that A's sketch still has is not B's until A has left the bus.
TEST_P(TwoBoardsOnAHub, EachBootloaderIsTheDeviceAtItsBoardsPath)
{
    const HubCase& hub = GetParam();
    TempDir tree;
    Application app = MakeApplication(tree, "app", 900, 0x4e);
    LeonardoOptions a;
    a.loadFlash = app.bin;
    a.tree = tree.path();
    a.usbPath = "1-2.1";
    a.serial = "HIDPC7";
    a.enumerateMs = 800;
    a.bootloaderName = hub.bootloaderA;
    LeonardoOptions b = a;
    b.usbPath = "1-2.3";
    b.serial = "";
    b.enumerateMs = 50;
    b.appName = "ttyACM2";
    b.bootloaderName = hub.bootloaderB;
    TreeRoots roots(tree.path());
    LeonardoBoard boardA(LEONARDO_BOARD_BINARY, a);
    ASSERT_TRUE(boardA.waitReady(kReady));
    LeonardoBoard boardB(LEONARDO_BOARD_BINARY, b);
    ASSERT_TRUE(boardB.waitReady(kReady));
    EXPECT_EQ(Identity(tree.path(), boardA.appLink()),
              "ttyACM0 2341:8036 1-2.1 " + std::string(kById));
    EXPECT_EQ(Identity(tree.path(), boardB.appLink()), "ttyACM2 2341:8036 1-2.3 -");

    std::string sketchA = LinkTarget(boardA.appLink());
    if (hub.resetBFirst)
    {
        // B's bootloader is ready long before A is touched, and waits for its name.
        boardB.pressReset();
        ASSERT_TRUE(WaitForLinkGone(boardB.appLink(), kPort));
        auto deadline = Clock::now() + Millis(300);
        while (Clock::now() < deadline && LinkTarget(boardA.appLink()) == sketchA)
            usleep(1000);
        EXPECT_EQ(LinkTarget(boardA.appLink()), sketchA);
        EXPECT_EQ(Identity(tree.path(), boardA.appLink()),
                  "ttyACM0 2341:8036 1-2.1 " + std::string(kById));
    }
    ASSERT_TRUE(OpenAndClose(boardA.appLink(), {1200}));
    if (!hub.resetBFirst)
    {
        ASSERT_TRUE(WaitForLinkGone(boardA.appLink(), kPort));
        boardB.pressReset();
    }

    EXPECT_TRUE(BecomesIdentity(tree.path(), boardB.bootloaderLink(),
                                hub.bootloaderB + std::string(" 2341:0036 1-2.3 -")));
    EXPECT_EQ(LinkTarget(boardA.bootloaderLink()), "") << "A's bootloader came up first";
    EXPECT_TRUE(BecomesIdentity(tree.path(), boardA.bootloaderLink(),
                                hub.bootloaderA + std::string(" 2341:0036 1-2.1 -")));
}

INSTANTIATE_TEST_SUITE_P(Hub, TwoBoardsOnAHub,
                         ::testing::Values(
                             // B's bootloader as ttyACM0 while A's comes up as ttyACM1.
                             HubCase{"BTakesTheNameASketchLeft", "ttyACM1", "ttyACM0", false},
                             // B's as ttyACM1 before A's is back as ttyACM0.
                             HubCase{"BComesUpBesideBeforeAIsBack", "ttyACM0", "ttyACM1", false},
                             HubCase{"BWaitsForTheNameASketchHolds", "ttyACM1", "ttyACM0", true}),
                         [](const ::testing::TestParamInfo<HubCase>& info)
                         { return std::string(info.param.name); });

// What the board cannot lay out it refuses at its start, with one line that says why: a place on
// the bus that is none (nor a way out of the tree), a node outside the tree's dev/, a name another
// board's device has there, an EEPROM image too large for the chip, a fault without its block.
TEST(LeonardoBoard, RefusesASetupItCannotLayOut)
{
    TempDir tree;
    LeonardoOptions first;
    first.tree = tree.path();
    LeonardoBoard other(LEONARDO_BOARD_BINARY, first);
    ASSERT_TRUE(other.waitReady(kReady));
    std::string dev = tree.path() + "/dev/";
    std::string tooLarge = tree.file("ee.bin", std::string(1025, '\x5a'));
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--link", dev + "ttyACM1", "--sysfs-root", tree.path(), "--usb-path", "1-../../x"},
         "--usb-path takes a bus and its ports as the kernel names them (1-4, 1-2.3): 1-../../x"},
        {{"--link", dev + "ttyACM1", "--sysfs-root", tree.path(), "--usb-path", "1-2.0"},
         "--usb-path takes a bus and its ports as the kernel names them (1-4, 1-2.3): 1-2.0"},
        {{"--link", dev + "ttyACM1", "--usb-path", "1-2"},
         "--usb-path, --serial and --bootloader-serial need --sysfs-root"},
        {{"--link", tree.at("ttyACM1"), "--sysfs-root", tree.path()},
         tree.at("ttyACM1") + " is no tty's node in " + tree.path() + "/dev"},
        {{"--link", dev + "ttyACM0", "--sysfs-root", tree.path(), "--usb-path", "1-2"},
         dev + "ttyACM0 is another device's tty in the tree"},
        {{"--link", dev + "ttyACM1", "--load-eeprom", tooLarge},
         tooLarge + ": 1025 bytes do not fit in the 1024 bytes of EEPROM"},
        {{"--link", dev + "ttyACM1", "--fault", "silent"},
         "--fault takes silent, bad-answer, stuck-page or reset, ':' and a block from 1: silent"},
    };
    for (const Case& c : cases)
    {
        TarvikProcess board(c.args, TarvikProcess::Input::DevNull, LEONARDO_BOARD_BINARY);
        ExitInfo exit = board.wait(kReady);
        EXPECT_TRUE(exit.exited && exit.code == 1) << c.message;
        EXPECT_EQ(board.err(), "leonardo-board: " + c.message + "\n");
        EXPECT_EQ(board.out(), "") << c.message;
    }
    // The first board's tty is still the device at its path.
    EXPECT_EQ(UsbPathOf(tree.path(), "ttyACM0"), "1-1");
}

} // namespace

#else

TEST(LeonardoBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated ATmega32u4 board is not built";
}

#endif
