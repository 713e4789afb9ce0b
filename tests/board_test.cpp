// The simulated board against real peers: avrdude downloads the demo application through the
// board's stock bootloaders, and raw STK500 bytes probe its line, its resets and its timing, and
// that it is as strict as the chip: a full or switched-off receiver loses bytes, a wrong line
// rate garbles them, the boot section is locked, and the cable can be pulled out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "AvrBoard.h"

#ifdef AVR_BOARD_BINARY

namespace
{

using Clock = std::chrono::steady_clock;

const char kGreeting[] = "Hello from tarvik's demo board!\r\n";
const Millis kReady(5000);

std::string HelloFile(const BoardKind& kind, const std::string& extension)
{
    return DemoFile(HELLO_DIR, "hello", kind, extension);
}

// The application flash holds `image` at address 0 and is erased everywhere else.
void ExpectFlashHolds(const Bytes& flash, const Bytes& image, size_t appFlashSize)
{
    ASSERT_EQ(flash.size(), appFlashSize);
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    size_t erased = std::count(flash.begin() + image.size(), flash.end(), 0xff);
    EXPECT_EQ(erased, appFlashSize - image.size());
}

void Append(Bytes& to, const Bytes& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

const Bytes kGetSync = {0x30, 0x20};
const Bytes kInSyncOk = {0x14, 0x10};

// The board's last word on its stderr: how many bytes from the host it lost, and why.
// STK_LOAD_ADDRESS takes a word address, low byte first.
Bytes LoadAddress(unsigned byteAddress)
{
    unsigned word = byteAddress / 2;
    return {0x55, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0x20};
}

// The optiboot boards, in the form the board has by default: resets announced, powered on at
// once or at the first open.
const BoardKind kChips[] = {kOptibootATmega168, kOptibootATmega8, kOptibootATmega328P};

std::string ChipName(const ::testing::TestParamInfo<BoardKind>& info)
{
    return info.param.mcu;
}

class AvrdudeDownload : public ::testing::TestWithParam<BoardKind>
{
};

class BoardLine : public ::testing::TestWithParam<BoardKind>
{
};

TEST_P(AvrdudeDownload, WritesVerifiesAndStartsTheApplication)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& chip = GetParam();
    // --wait-open: the bootloader's window opens when avrdude opens the port, however long
    // avrdude takes to start. The power-on 0x00 then arrives right after the open, and avrdude
    // must drain it rather than take it for an answer.
    AvrBoard board(AVR_BOARD_BINARY, {"--mcu", chip.mcu, "--wait-open"});
    ASSERT_TRUE(board.waitReady(kReady));

    std::string hex = HelloFile(chip, "hex");
    TarvikProcess avrdude({"-c", "arduino", "-p", chip.avrdudePart, "-P", board.linePath(), "-b",
                           "115200", "-D", "-U", "flash:w:" + hex + ":i"},
                          TarvikProcess::Input::DevNull, AVRDUDE_BINARY);
    ExitInfo avrdudeExit = avrdude.wait(Millis(30000));
    ASSERT_TRUE(avrdudeExit.finished) << avrdude.err();
    EXPECT_EQ(avrdudeExit.code, 0) << avrdude.err();
    EXPECT_NE(avrdude.err().find("bytes of flash verified"), std::string::npos) << avrdude.err();

    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());
    EXPECT_NE(line.readUntil(kGreeting, Millis(3000)).find(kGreeting), std::string::npos);

    Bytes flash;
    ExitInfo boardExit = board.stop(flash);
    EXPECT_TRUE(boardExit.exited && boardExit.code == 0) << board.process().err();
    ExpectFlashHolds(flash, ReadWholeFile(HelloFile(chip, "bin")), chip.appFlashSize);
}

INSTANTIATE_TEST_SUITE_P(Optiboot, AvrdudeDownload, ::testing::ValuesIn(kChips), ChipName);

// Every reset is announced with one 0x00. An external reset keeps the bootloader waiting for
// about a second, paced to the wall clock, and the watchdog reset that ends the wait starts
// the application; the reset button brings the bootloader back.
TEST(AvrBoard, AnnouncesResetsAndKeepsTheBootloaderWindow)
{
    AvrBoard board(AVR_BOARD_BINARY, {"--load-flash", HelloFile(kOptibootATmega168, "bin")});
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());

    EXPECT_EQ(HexString(line.readExactly(1, Millis(2000))), HexString({0x00}));
    auto powerOn = Clock::now();
    std::string started = line.readUntil(kGreeting, Millis(4000));
    auto window = std::chrono::duration_cast<Millis>(Clock::now() - powerOn);
    ASSERT_NE(started.find(kGreeting), std::string::npos);
    EXPECT_EQ(started.substr(0, 1), std::string(1, '\0')) << "no announcement of the restart";
    // 375 ms of LED flashes, then the 1 s watchdog: a simulation running free would be done
    // in a quarter of that.
    EXPECT_GE(window.count(), 1200);

    board.pressReset();
    // Greetings may still be on their way before it.
    std::string announced = line.readUntil(std::string(1, '\0'), Millis(3000));
    ASSERT_NE(announced.find('\0'), std::string::npos) << "no announcement of the reset";
    line.write({0x30, 0x20}); // STK_GET_SYNC
    EXPECT_EQ(HexString(line.readExactly(2, Millis(2000))), HexString({0x14, 0x10}));
}

// What the host sent that the running firmware never took is lost at a reset, as on a real
// chip: handed to the bootloader, a stray 0x20 ahead of its first command would make optiboot
// give up and start the application at once.
TEST(AvrBoard, AResetDropsWhatTheChipHadNotTaken)
{
    AvrBoard board(AVR_BOARD_BINARY,
                   {"--load-flash", DemoFile(CHATTER_DIR, "chatter", kOptibootATmega168, "bin")});
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());
    ASSERT_NE(line.readUntil("chatter 1\r\n", Millis(4000)).find("chatter 1\r\n"),
              std::string::npos);
    // The application never reads the line: its UART holds the first byte, the board the rest.
    Bytes backlog = {0x20, 0x20};
    for (int i = 0; i < 50; i++)
        Append(backlog, {0x30, 0x20});
    line.write(backlog);
    // Two more lines: the board has been round its loop, and read the backlog, since.
    ASSERT_NE(line.readUntil("chatter 3\r\n", Millis(1000)).find("chatter 3\r\n"),
              std::string::npos);

    board.pressReset();
    std::string announced = line.readUntil(std::string(1, '\0'), Millis(3000));
    ASSERT_NE(announced.find('\0'), std::string::npos) << "no announcement of the reset";
    line.write({0x30, 0x20}); // STK_GET_SYNC
    EXPECT_EQ(HexString(line.readExactly(2, Millis(2000))), HexString({0x14, 0x10}));
}

// A client that opens the line and only then sets it up, flushing what had arrived (as the
// serial port set-up of a host tool does), still gets the power-on announcement.
TEST(AvrBoard, PowersOnOnlyOnceTheClientHasSetTheLineUp)
{
    AvrBoard board(AVR_BOARD_BINARY, {"--wait-open"});
    ASSERT_TRUE(board.waitReady(kReady));
    int fd = open(board.linePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Longer than the board takes to notice the open.
    std::this_thread::sleep_for(Millis(30));
    termios settings;
    ASSERT_EQ(0, tcgetattr(fd, &settings));
    cfmakeraw(&settings);
    ASSERT_EQ(0, tcsetattr(fd, TCSAFLUSH, &settings));

    pollfd line = {fd, POLLIN, 0};
    // Well inside the bootloader's window, after which an empty flash makes noise of its own.
    ASSERT_EQ(1, poll(&line, 1, 1000)) << "no announcement after the set-up";
    uint8_t first = 0xAA;
    EXPECT_EQ(1, read(fd, &first, 1));
    EXPECT_EQ(0x00, first);
    close(fd);
}

// With the deep receiver a burst of commands written at once, far more than the UART's buffer
// holds, is answered in full: the board feeds the bytes as the firmware takes them, at the
// line's own rate, and every page write costs its 4 ms.
TEST_P(BoardLine, TheDeepReceiverTakesABurstWithoutLossAtTheLinesRate)
{
    const BoardKind& chip = GetParam();
    AvrBoard board(AVR_BOARD_BINARY, {"--mcu", chip.mcu, "--wait-open", "--deep-receiver"});
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());
    ASSERT_EQ(HexString(line.readExactly(1, Millis(2000))), HexString({0x00}));
    // Once in sync, the bootloader is past its start-up and listening.
    line.write({0x30, 0x20});
    ASSERT_EQ(HexString(line.readExactly(2, Millis(3000))), HexString({0x14, 0x10}));

    const unsigned kPages = 4;
    const uint8_t kPageSize = chip.pageSize;
    Bytes image(kPages * kPageSize);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes burst = {0x50, 0x20}; // enter programming mode
    Bytes expected = {0x14, 0x10};
    for (unsigned page = 0; page < kPages; page++)
    {
        Append(burst, LoadAddress((page + 1) * kPageSize)); // from the 2nd page on
        Append(burst, {0x64, 0x00, kPageSize, 0x46});
        burst.insert(burst.end(), image.begin() + page * kPageSize,
                     image.begin() + (page + 1) * kPageSize);
        burst.push_back(0x20);
        Append(expected, {0x14, 0x10, 0x14, 0x10});
    }
    Append(burst, LoadAddress(kPages * kPageSize));
    Append(burst, {0x74, 0x00, kPageSize, 0x46, 0x20});
    Bytes readAnswer = {0x14};
    readAnswer.insert(readAnswer.end(), image.end() - kPageSize, image.end());
    readAnswer.push_back(0x10);
    expected.insert(expected.end(), {0x14, 0x10});
    expected.insert(expected.end(), readAnswer.begin(), readAnswer.end());

    auto sent = Clock::now();
    line.write(burst);
    Bytes answer = line.readExactly(expected.size(), Millis(5000));
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    EXPECT_EQ(HexString(answer), HexString(expected));
    // The read-back can only start once the whole burst is in: 10 bits a byte both ways, at
    // the 117647 baud that 16 MHz makes of 115200 (85 us a frame), plus the page writes.
    // The board makes up a short stall of the host by running the chip ahead for a moment, so
    // on a loaded machine the last byte may come a little early; a chip not paced to the wall
    // clock at all would answer in a fraction of this time.
    long frames = static_cast<long>(burst.size() + readAnswer.size());
    long lineTimeUs = frames * 85 + kPages * 4000;
    EXPECT_GE(elapsed.count(), lineTimeUs * 9 / 10);
    // A UART left at the wrong rate (simavr's reading of the ATmega8 divisor gives 1290 baud)
    // would take seconds.
    EXPECT_LT(elapsed.count(), 1000000);

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), chip.appFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kPageSize));
    EXPECT_EQ(LostBytesLine(board.process().err()), "");
}

INSTANTIATE_TEST_SUITE_P(Optiboot, BoardLine, ::testing::ValuesIn(kChips), ChipName);

// ---- the stock form: no announcement, a reset at every open ----

const BoardKind kStockBoards[] = {
    kOptibootATmega168,    kOptibootATmega328P,   kOptibootATmega8,   kATmegaBootATmega168,
    kATmegaBootATmega328P, kATmegaBootATmega1280, kStk500v2ATmega2560};

std::string KindName(const ::testing::TestParamInfo<BoardKind>& info)
{
    return info.param.name;
}

// The STK500 exchange that writes `image` from address 0 and leaves programming mode, command
// by command with the answer each must get: a host sends the next command only once the
// answer to the one before is in, as the chip's receiver keeps only three bytes while the
// bootloader writes a page.
struct Step
{
    Bytes command;
    Bytes answer;
};

std::vector<Step> Download(const Bytes& image, uint16_t pageSize)
{
    std::vector<Step> steps = {{{0x50, 0x20}, kInSyncOk}}; // enter programming mode
    for (size_t at = 0; at < image.size(); at += pageSize)
    {
        size_t size = std::min<size_t>(pageSize, image.size() - at);
        steps.push_back({LoadAddress(static_cast<unsigned>(at)), kInSyncOk});
        Bytes program = {0x64, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x46};
        program.insert(program.end(), image.begin() + at, image.begin() + at + size);
        program.push_back(0x20);
        steps.push_back({program, kInSyncOk});
    }
    steps.push_back({{0x51, 0x20}, kInSyncOk}); // leave programming mode
    return steps;
}

class StockBoard : public ::testing::TestWithParam<BoardKind>
{
};

TEST_P(StockBoard, AvrdudeWritesAndVerifiesTwiceInARow)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = GetParam();
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady(kReady));

    // After the first run the application runs; only the reset of the second open brings the
    // bootloader back for it.
    for (int run = 1; run <= 2; run++)
    {
        TarvikProcess avrdude({"-c", kind.avrdudeProgrammer, "-p", kind.avrdudePart, "-P",
                               board.linePath(), "-b", std::to_string(kind.baud), "-D", "-U",
                               "flash:w:" + HelloFile(kind, "hex") + ":i"},
                              TarvikProcess::Input::DevNull, AVRDUDE_BINARY);
        ExitInfo exit = avrdude.wait(Millis(30000));
        ASSERT_TRUE(exit.finished) << "run " << run << ": " << avrdude.err();
        EXPECT_EQ(exit.code, 0) << "run " << run << ": " << avrdude.err();
        EXPECT_NE(avrdude.err().find("bytes of flash verified"), std::string::npos)
            << "run " << run << ": " << avrdude.err();
    }

    Bytes flash;
    board.stop(flash);
    ExpectFlashHolds(flash, ReadWholeFile(HelloFile(kind, "bin")), kind.appFlashSize);
    // avrdude waits for every answer, so the chip-true receiver loses nothing of it.
    EXPECT_NE(LostBytesLine(board.process().err()).find(" 0 bytes"), std::string::npos)
        << board.process().err();
}

INSTANTIATE_TEST_SUITE_P(Stock, StockBoard, ::testing::ValuesIn(kStockBoards), KindName);

// With an application talking all the time: every open and the reset button bring the
// bootloader back, which says nothing until it is asked and answers the first GET_SYNC; after
// the download it starts the new application by itself, whose greeting follows on the line.
class StockStk500Board : public ::testing::TestWithParam<BoardKind>
{
};

TEST_P(StockStk500Board, EachResetBringsTheBootloaderBackAndItStartsTheNewApplication)
{
    const BoardKind& kind = GetParam();
    BoardOptions options = StockForm(kind);
    options.loadFlash = DemoFile(CHATTER_DIR, "chatter", kind, "bin");
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    const std::string kFirstLine = "chatter 1\r\n";
    {
        LineClient first(board.linePath(), kind.baud);
        ASSERT_TRUE(first.isOpen());
        // Without a host the bootloader gives up after its window and starts the application.
        std::string heard = first.readUntil("chatter 2\r\n", Millis(4000));
        ASSERT_EQ(heard.substr(0, kFirstLine.size()), kFirstLine) << "after the open";
        board.pressReset();
        // The count starts again only after a reset.
        heard = first.readUntil(kFirstLine, Millis(4000));
        ASSERT_NE(heard.find(kFirstLine), std::string::npos) << "after the reset button";
    }

    // Opened again at once, perhaps before the board has seen the line closed, with the
    // application talking. The request goes out once the chip is past its start-up (66 ms,
    // receiver off) and well inside the bootloader's window.
    LineClient second(board.linePath(), kind.baud);
    ASSERT_TRUE(second.isOpen());
    std::this_thread::sleep_for(Millis(200));
    second.write(kGetSync);
    ASSERT_EQ(HexString(second.readExactly(2, Millis(3000))), HexString(kInSyncOk));

    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    for (const Step& step : Download(hello, kind.pageSize))
    {
        second.write(step.command);
        ASSERT_EQ(HexString(second.readExactly(step.answer.size(), Millis(2000))),
                  HexString(step.answer));
    }
    auto left = Clock::now();
    std::string started = second.readUntil(kGreeting, Millis(4000));
    auto delay = std::chrono::duration_cast<Millis>(Clock::now() - left);
    EXPECT_EQ(started.substr(0, sizeof kGreeting - 1), kGreeting);
    if (std::string(kind.bootloader) == "atmegaboot")
    {
        // No watchdog reset: it waits for its time-out (about a second, paced to the wall
        // clock) before it jumps to the application.
        EXPECT_GE(delay.count(), 900);
    }

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), kind.appFlashSize);
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), flash.begin()));
}

const BoardKind kStockStk500Boards[] = {kOptibootATmega168, kOptibootATmega328P,
                                        kATmegaBootATmega168, kATmegaBootATmega328P,
                                        kATmegaBootATmega1280};

INSTANTIATE_TEST_SUITE_P(Stock, StockStk500Board, ::testing::ValuesIn(kStockStk500Boards),
                         KindName);

TEST(AvrBoard, RefusesImagesThatDoNotFitOrAreDamaged)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        const char* mcu;
        std::string bootloader;
        const char* reason;
        std::vector<std::string> more = {};
    } cases[] = {
        // The stock optiboot images run past the end of the flash: 20 bytes on the 16 KiB
        // ATmega168, the same on the 32 KiB ATmega328P.
        {"stock atmega168 image", "atmega168", AVR_BOARD_STOCK_OPTIBOOT_ATMEGA168, "past the end"},
        {"stock atmega328 image", "atmega328p", AVR_BOARD_STOCK_OPTIBOOT_ATMEGA328, "past the end"},
        {"bad checksum", "atmega168", dir.file("sum.hex", ":02000000FFFF01\n:00000001FF\n"),
         "checksum"},
        {"no data", "atmega168", dir.file("empty.hex", ":00000001FF\n"), "no data"},
        {"not hex", "atmega168", dir.file("text.hex", "hello\n"), "malformed"},
        {"no built-in image", "atmega8", "atmegaboot", "no atmegaboot image"},
        {"stk500v2 only on the 2560", "atmega328p", "stk500v2", "no stk500v2 image"},
        {"no urboot for the atmega168", "atmega168", "urboot", "no urboot image"},
        {"EEPROM past the chip's 1 KiB",
         "atmega328p",
         "optiboot",
         "1025 bytes do not fit in the 1024 bytes of EEPROM",
         {"--load-eeprom", dir.file("big.bin", std::string(1025, 'E'))}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {"--mcu", c.mcu, "--bootloader", c.bootloader};
        args.insert(args.end(), c.more.begin(), c.more.end());
        TarvikProcess board(args, TarvikProcess::Input::DevNull, AVR_BOARD_BINARY);
        ExitInfo exit = board.wait(Millis(5000));
        EXPECT_TRUE(exit.exited && exit.code == 1) << c.name;
        EXPECT_NE(board.err().find(c.reason), std::string::npos) << c.name << ": " << board.err();
        EXPECT_EQ(board.out(), "") << c.name;
    }
}

TEST(AvrBoard, LinksTheLineAndRemovesTheLinkOnExit)
{
    TempDir dir;
    std::string link = dir.path() + "/tty";
    {
        AvrBoard board(AVR_BOARD_BINARY, {"--link", link});
        ASSERT_TRUE(board.waitReady(kReady));
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), board.linePath());
        Bytes flash;
        board.stop(flash);
    }
    struct stat gone;
    EXPECT_NE(lstat(link.c_str(), &gone), 0);

    // Something that is not a link is never replaced.
    std::string file = dir.file("keep", "data");
    TarvikProcess refused({"--link", file}, TarvikProcess::Input::DevNull, AVR_BOARD_BINARY);
    ExitInfo exit = refused.wait(Millis(5000));
    EXPECT_TRUE(exit.exited && exit.code == 1);
    EXPECT_EQ(ReadWholeFile(file), BytesOf("data"));
}

// ---- as strict as the chip ----

// Waits for the announcement of the power-on, then for the bootloader to answer a GET_SYNC; the
// line is then quiet and in step.
void SyncAfterPowerOn(LineClient& line)
{
    ASSERT_EQ(HexString(line.readExactly(1, Millis(3000))), HexString({0x00}));
    line.write(kGetSync);
    ASSERT_EQ(HexString(line.readExactly(2, Millis(3000))), HexString(kInSyncOk));
}

// Five GET_SYNC written at once while optiboot flashes its LED (it reads nothing for 375 ms after
// the announcement): the chip's receiver keeps three bytes, "0 0", and loses the other seven;
// optiboot answers the first request and then waits for a second that never comes whole. The
// deep receiver keeps them all.
TEST(StrictBoard, AFullReceiverLosesWhatComesAfterThreeBytes)
{
    struct Case
    {
        const char* name;
        bool deep;
        size_t answers;
        const char* lost;
    } cases[] = {
        {"chip-true receiver", false, 1,
         "avr-board: 7 bytes from the host were lost (receiver full: 7, receiver off: 0)"},
        {"deep receiver", true, 5, ""},
    };
    for (const Case& c : cases)
    {
        BoardOptions options;
        options.waitOpen = true;
        options.deepReceiver = c.deep;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.name;
        LineClient line(board.linePath());
        ASSERT_EQ(HexString(line.readExactly(1, Millis(3000))), HexString({0x00})) << c.name;
        Bytes requests;
        for (int i = 0; i < 5; i++)
            Append(requests, kGetSync);
        line.write(requests);
        Bytes expected;
        for (size_t i = 0; i < c.answers; i++)
            Append(expected, kInSyncOk);
        // Past the LED's flashes, and not yet at the watchdog's reset a second later.
        EXPECT_EQ(HexString(line.readExactly(expected.size() + 1, Millis(900))),
                  HexString(expected))
            << c.name;
        Bytes flash;
        board.stop(flash);
        EXPECT_EQ(LostBytesLine(board.process().err()), c.lost ? std::string(c.lost) : "")
            << c.name;
    }
}

// While a page is written the bootloader reads nothing: in the RWW section it busy-waits, in the
// NRWW section the CPU itself halts. Either way the receiver keeps three bytes of what comes
// meanwhile and loses the rest, as a host that sent during a page write would find. optiboot
// erases an NRWW page only after its data, so there the closing byte waits out the erase too.
TEST(StrictBoard, BytesSentDuringAPageWriteFillTheReceiver)
{
    struct Case
    {
        const char* name;
        uint16_t byteAddress; // on the ATmega328P, whose NRWW section starts at 0x7000
        const char* lost;
    } cases[] = {
        {"RWW page", 0x1000,
         "avr-board: 3 bytes from the host were lost (receiver full: 3, receiver off: 0)"},
        {"NRWW page", 0x7000,
         "avr-board: 4 bytes from the host were lost (receiver full: 4, receiver off: 0)"},
    };
    for (const Case& c : cases)
    {
        BoardOptions options;
        options.mcu = "atmega328p";
        options.waitOpen = true;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.name;
        LineClient line(board.linePath());
        ASSERT_EQ(HexString(line.readExactly(1, Millis(3000))), HexString({0x00})) << c.name;
        // One request waits in the receiver through the LED's flashes and is answered after them.
        line.write(kGetSync);
        ASSERT_EQ(HexString(line.readExactly(2, Millis(900))), HexString(kInSyncOk)) << c.name;
        uint16_t word = c.byteAddress / 2;
        Bytes command = {0x55, uint8_t(word & 0xFF), uint8_t(word >> 8), 0x20, 0x64, 0x00, 0x80,
                         'F'};
        Append(command, Bytes(128, 0xA5));
        command.push_back(0x20);
        // Three requests right behind the page, at the line's pace: they arrive while it is
        // being written.
        for (int i = 0; i < 3; i++)
            Append(command, kGetSync);
        line.write(command);
        // The load address, the page, and the one request that survived whole.
        Bytes expected = kInSyncOk;
        Append(expected, kInSyncOk);
        Append(expected, kInSyncOk);
        EXPECT_EQ(HexString(line.readExactly(expected.size() + 1, Millis(500))),
                  HexString(expected))
            << c.name;
        Bytes flash;
        board.stop(flash);
        EXPECT_EQ(LostBytesLine(board.process().err()), c.lost) << c.name;
    }
}

// A flash read that runs past the end of the flash goes on at its start, as the chip decodes no
// address bits beyond its flash: optiboot reads the top word (its version) and then the
// application's reset vector.
TEST(StrictBoard, AFlashReadPastTheEndGoesOnAtTheStart)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardOptions options = StockForm(kind);
    options.loadFlash = HelloFile(kind, "bin");
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath());
    std::this_thread::sleep_for(Millis(200)); // past the start-up, inside the window
    line.write(kGetSync);
    ASSERT_EQ(HexString(line.readExactly(2, Millis(1000))), HexString(kInSyncOk));
    Bytes command = LoadAddress(0x7ffe);
    Append(command, {0x74, 0x00, 0x06, 'F', 0x20});
    line.write(command);
    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    Bytes expected = {0x14, 0x10, 0x14, 0x04, 0x04}; // optiboot 4.4's version word
    expected.insert(expected.end(), hello.begin(), hello.begin() + 4);
    expected.push_back(0x10);
    EXPECT_EQ(HexString(line.readExactly(expected.size(), Millis(1000))), HexString(expected));
}

// The stock board resets as the port opens, and for its start-up time (66 ms) after that the
// receiver is off: a request written at once is lost; one written later is answered.
TEST(StrictBoard, BytesWrittenDuringTheStartUpAreLost)
{
    BoardOptions options = StockForm(kOptibootATmega328P);
    options.verbose = true;
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath());
    line.write(kGetSync);
    EXPECT_EQ(HexString(line.readExactly(2, Millis(250))), "");
    line.write(kGetSync);
    EXPECT_EQ(HexString(line.readExactly(2, Millis(1000))), HexString(kInSyncOk));
    Bytes flash;
    board.stop(flash);
    std::string err = board.process().err();
    EXPECT_EQ(LostBytesLine(err),
              "avr-board: 2 bytes from the host were lost (receiver full: 0, receiver off: 2)");
    EXPECT_NE(err.find("byte 0x30 from the host lost: the receiver is off"), std::string::npos)
        << err;
}

// optiboot runs at 117647 baud (115200 within 2.1 %): a host at the same nominal rate is in
// step, one at another rate gets garbled bytes both ways, never the answer; a chip at twice the
// host's rate even takes more bytes than were sent.
TEST(StrictBoard, AWrongLineRateGarblesTheBytes)
{
    struct Case
    {
        unsigned baud;
        bool answered;
    } cases[] = {{115200, true}, {57600, false}, {230400, false}, {38400, false}, {1500000, false}};
    for (const Case& c : cases)
    {
        BoardOptions options = StockForm(kOptibootATmega168);
        options.verbose = true;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady));
        LineClient line(board.linePath(), c.baud);
        std::this_thread::sleep_for(Millis(200)); // past the start-up, inside the window
        line.write(kGetSync);
        Bytes answer = line.readExactly(2, Millis(1000));
        if (c.answered)
        {
            EXPECT_EQ(HexString(answer), HexString(kInSyncOk)) << c.baud;
        }
        else
        {
            EXPECT_NE(HexString(answer), HexString(kInSyncOk)) << c.baud;
        }
        Bytes flash;
        board.stop(flash);
        bool traced = board.process().err().find("line rates disagree") != std::string::npos;
        EXPECT_EQ(traced, !c.answered) << c.baud << ": " << board.process().err();
    }
}

// The other way too: the application's greeting reaches a host at half its rate as bytes, but
// not as the greeting.
TEST(StrictBoard, TheChipsOutputIsGarbledAtAWrongRate)
{
    BoardOptions options = StockForm(kOptibootATmega168);
    options.loadFlash = HelloFile(kOptibootATmega168, "bin");
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    LineClient line(board.linePath(), 57600);
    // The bootloader's window, then the greeting: at least its length in bytes of some kind.
    Bytes received = line.readExactly(16, Millis(3000));
    EXPECT_EQ(16u, received.size());
    std::string text(received.begin(), received.end());
    EXPECT_EQ(std::string::npos, text.find("Hello")) << HexString(received);
}

// avrdude writes `file` into the Mega 2560 board over what it holds (-D: no chip erase first).
AvrdudeRun AvrdudeWritesThe2560(AvrBoard& board, const std::string& file)
{
    return Avrdude(kStk500v2ATmega2560, board.linePath(), {"-D", "-U", "flash:w:" + file + ":i"},
                   Millis(30000));
}

// One page of data aimed above the 2560's bootloader, inside its boot section: as shipped the
// lock bits keep the section as it is and avrdude's verify finds the page erased; unlocked, the
// page is written.
TEST(StrictBoard, TheBootSectionIsLockedUnlessUnlocked)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    TempDir dir;
    // Type 02 records: segment 0x3ff0 is byte address 0x3ff00, the top page of the flash.
    std::string hex = ":020000023FF0CD\n";
    for (unsigned line = 0; line < 16; line++)
    {
        char record[64];
        unsigned sum = 0x10 + line * 16;
        std::string data;
        for (unsigned i = 0; i < 16; i++)
        {
            unsigned value = (line * 16 + i) ^ 0x5a;
            char byte[3];
            snprintf(byte, sizeof byte, "%02X", value);
            data += byte;
            sum += value;
        }
        snprintf(record, sizeof record, ":10%04X00%s%02X\n", line * 16, data.c_str(),
                 (0x100 - (sum & 0xff)) & 0xff);
        hex += record;
    }
    hex += ":00000001FF\n";
    std::string file = dir.file("boot-page.hex", hex);
    for (bool unlocked : {false, true})
    {
        BoardOptions options = StockForm(kStk500v2ATmega2560);
        options.unlockBoot = unlocked;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady));
        AvrdudeRun avrdude = AvrdudeWritesThe2560(board, file);
        const ExitInfo& exit = avrdude.exit;
        ASSERT_TRUE(exit.finished) << avrdude.err;
        if (unlocked)
        {
            EXPECT_EQ(exit.code, 0) << avrdude.err;
        }
        else
        {
            EXPECT_NE(exit.code, 0) << avrdude.err;
            EXPECT_NE(avrdude.err.find("0x3ff00"), std::string::npos) << avrdude.err;
        }
    }
}

// Pulling the cable out: the host's open line fails at once, the link goes while the board is
// unplugged and comes back pointing at a new line, and the chip powers on again: its
// bootloader announces itself and the application greets.
TEST(StrictBoard, UnpluggedAndPluggedInAgain)
{
    TempDir dir;
    BoardOptions options;
    options.loadFlash = HelloFile(kOptibootATmega168, "bin");
    options.link = dir.path() + "/tty";
    options.unplugMs = 300;
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    std::string firstLine = board.linePath();
    int fd = open(options.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    {
        LineClient greeted(options.link);
        ASSERT_NE(greeted.readUntil(kGreeting, Millis(4000)).find(kGreeting), std::string::npos);
    }

    auto pulled = Clock::now();
    ASSERT_TRUE(board.unplug());
    pollfd line = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&line, 1, 1000), 1);
    EXPECT_NE(line.revents & (POLLHUP | POLLERR), 0);
    char byte;
    ssize_t got;
    while ((got = read(fd, &byte, 1)) > 0)
        ; // what was already on its way
    EXPECT_TRUE(got == 0 || errno == EIO) << strerror(errno);
    close(fd);

    ASSERT_TRUE(board.waitPluggedIn());
    EXPECT_GE(std::chrono::duration_cast<Millis>(Clock::now() - pulled).count(), 250);
    LineClient replugged(board.linePath());
    ASSERT_TRUE(replugged.isOpen());
    std::string heard = replugged.readUntil(kGreeting, Millis(4000));
    EXPECT_EQ(heard.substr(0, 1), std::string(1, '\0')) << "no power-on announcement";
    EXPECT_NE(heard.find(kGreeting), std::string::npos);
    Bytes flash;
    ExitInfo exit = board.stop(flash);
    EXPECT_TRUE(exit.exited && exit.code == 0) << board.process().err();
    EXPECT_EQ(board.process().out(), firstLine + "\n");
}

// The adapter's latency delays every byte each way, so a request's answer comes twice the
// latency later.
TEST(StrictBoard, LatencyDelaysTheRoundTripTwice)
{
    auto roundTrip = [](double latencyMs)
    {
        BoardOptions options;
        options.waitOpen = true;
        options.latencyMs = latencyMs;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        EXPECT_TRUE(board.waitReady(kReady));
        LineClient line(board.linePath());
        SyncAfterPowerOn(line);
        std::vector<long> trips;
        for (int i = 0; i < 5; i++)
        {
            auto sent = Clock::now();
            line.write(kGetSync);
            EXPECT_EQ(HexString(line.readExactly(2, Millis(1000))), HexString(kInSyncOk));
            trips.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent)
                    .count()));
        }
        std::sort(trips.begin(), trips.end());
        return trips[trips.size() / 2];
    };
    long direct = roundTrip(0);
    long delayed = roundTrip(15);
    EXPECT_GE(delayed - direct, 28000) << direct << " us against " << delayed << " us";
    EXPECT_LE(delayed - direct, 36000) << direct << " us against " << delayed << " us";
}

// An image that spans 140 KiB, its pages at the start, across the 128 KiB mark where the word
// addresses need RAMPZ, and at its end: avrdude programs the 2560 through its stock bootloader
// and reads it back equal, and so does the board's flash.
TEST(StrictBoard, AvrdudeProgramsThe2560PastThe128KiBMark)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = kStk500v2ATmega2560;
    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    auto pattern = [](size_t size, unsigned seed)
    {
        Bytes bytes(size);
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
        return bytes;
    };
    std::vector<std::pair<uint32_t, Bytes>> blocks = {
        {0, hello}, {0x1fe00, pattern(0x400, 7)}, {0x22f00, pattern(0x100, 11)}};
    TempDir dir;
    std::string file = dir.file("wide.hex", IntelHexAnywhere(blocks));

    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady(kReady));
    AvrdudeRun avrdude = AvrdudeWritesThe2560(board, file);
    const ExitInfo& exit = avrdude.exit;
    ASSERT_TRUE(exit.finished) << avrdude.err;
    EXPECT_EQ(exit.code, 0) << avrdude.err;
    EXPECT_NE(avrdude.err.find("bytes of flash verified"), std::string::npos) << avrdude.err;

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), kind.appFlashSize);
    Bytes expected(kind.appFlashSize, 0xff);
    for (const auto& block : blocks)
        std::copy(block.second.begin(), block.second.end(), expected.begin() + block.first);
    EXPECT_TRUE(flash == expected);
}

// A page write only clears bits. The Mega's bootloader erases the page at its own count of
// writes, not the one it writes to, so a page written first without the pages below it keeps
// what it held and ANDs the new bytes in: avrdude's verify fails over an old program.
TEST(StrictBoard, APageWrittenWithoutItsEraseKeepsItsZeros)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = kStk500v2ATmega2560;
    TempDir dir;
    BoardOptions options = StockForm(kind);
    options.loadFlash = dir.file("old.bin", std::string(0x2000, '\0'));
    std::string file = dir.file("page.hex", IntelHexAnywhere({{0x1000, Bytes(256, 0xA5)}}));
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));
    AvrdudeRun avrdude = AvrdudeWritesThe2560(board, file);
    const ExitInfo& exit = avrdude.exit;
    ASSERT_TRUE(exit.finished) << avrdude.err;
    EXPECT_NE(exit.code, 0) << avrdude.err;
    EXPECT_NE(avrdude.err.find("mismatch"), std::string::npos) << avrdude.err;

    Bytes flash;
    board.stop(flash);
    ASSERT_GE(flash.size(), 0x2000u);
    // The first write erased page 0; the page written kept its zeros.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 256), Bytes(256, 0xFF));
    EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x1100), Bytes(256, 0x00));
}

} // namespace

#else

TEST(AvrBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated board is not built (no simavr or avr-gcc)";
}

#endif
