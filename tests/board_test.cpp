// The simulated board against real peers: avrdude downloads the demo application through the
// board's stock bootloaders, and raw STK500 bytes probe its line, its resets and its timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <termios.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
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

bool HaveAvrdude()
{
    return access(AVRDUDE_BINARY, X_OK) == 0;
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

// A burst of commands written at once, far more than the UART's buffer holds, is answered in
// full: the board feeds the bytes as the firmware takes them, at the line's own rate, and
// every page write costs its 4 ms.
TEST_P(BoardLine, TakesABurstWithoutLossAtTheLinesRate)
{
    const BoardKind& chip = GetParam();
    AvrBoard board(AVR_BOARD_BINARY, {"--mcu", chip.mcu, "--wait-open"});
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
}

INSTANTIATE_TEST_SUITE_P(Optiboot, BoardLine, ::testing::ValuesIn(kChips), ChipName);

// ---- the stock form: no announcement, a reset at every open ----

const BoardKind kStockBoards[] = {kOptibootATmega168, kOptibootATmega328P, kATmegaBootATmega168,
                                  kATmegaBootATmega328P};

std::string KindName(const ::testing::TestParamInfo<BoardKind>& info)
{
    return info.param.name;
}

// The STK500 exchange that writes `image` from address 0 and leaves programming mode.
struct Exchange
{
    Bytes commands;
    Bytes answers;
};

Exchange Download(const Bytes& image, uint8_t pageSize)
{
    Exchange exchange = {{0x50, 0x20}, {0x14, 0x10}}; // enter programming mode
    for (size_t at = 0; at < image.size(); at += pageSize)
    {
        uint8_t size = static_cast<uint8_t>(std::min<size_t>(pageSize, image.size() - at));
        Append(exchange.commands, LoadAddress(static_cast<unsigned>(at)));
        Append(exchange.commands, {0x64, 0x00, size, 0x46});
        exchange.commands.insert(exchange.commands.end(), image.begin() + at,
                                 image.begin() + at + size);
        exchange.commands.push_back(0x20);
        Append(exchange.answers, {0x14, 0x10, 0x14, 0x10});
    }
    Append(exchange.commands, {0x51, 0x20});
    Append(exchange.answers, {0x14, 0x10});
    return exchange;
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
        TarvikProcess avrdude({"-c", "arduino", "-p", kind.avrdudePart, "-P", board.linePath(),
                               "-b", std::to_string(kind.baud), "-D", "-U",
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
}

// With an application talking all the time: every open and the reset button bring the
// bootloader back, which says nothing until it is asked and answers the first GET_SYNC; after
// the download it starts the new application by itself, whose greeting follows on the line.
TEST_P(StockBoard, EachResetBringsTheBootloaderBackAndItStartsTheNewApplication)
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
    // application talking.
    LineClient second(board.linePath(), kind.baud);
    ASSERT_TRUE(second.isOpen());
    second.write({0x30, 0x20}); // STK_GET_SYNC, while the bootloader starts up
    ASSERT_EQ(HexString(second.readExactly(2, Millis(3000))), HexString({0x14, 0x10}));

    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    Exchange download = Download(hello, kind.pageSize);
    second.write(download.commands);
    ASSERT_EQ(HexString(second.readExactly(download.answers.size(), Millis(10000))),
              HexString(download.answers));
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

INSTANTIATE_TEST_SUITE_P(Stock, StockBoard, ::testing::ValuesIn(kStockBoards), KindName);

TEST(AvrBoard, RefusesImagesThatDoNotFitOrAreDamaged)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        const char* mcu;
        std::string bootloader;
        const char* reason;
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
    };
    for (const Case& c : cases)
    {
        TarvikProcess board({"--mcu", c.mcu, "--bootloader", c.bootloader},
                            TarvikProcess::Input::DevNull, AVR_BOARD_BINARY);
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

} // namespace

#else

TEST(AvrBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated board is not built (no simavr or avr-gcc)";
}

#endif
