// --reset against bootloaders that never announce themselves: tarvik has to ask for
// synchronisation until one answers, get past whatever the application prints meanwhile, and
// not mistake the answers to its earlier requests for answers to later commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

} // namespace

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(20000);
const char kGreeting[] = "Hello from tarvik's demo board!";

// The flash a download of `program` leaves over `before`: the program's bytes, and everywhere
// else what the flash held, also in the holes of the last page, which the program gives only in
// part.
Bytes WrittenOver(const Bytes& before, const Bytes& program, size_t size)
{
    Bytes flash(size, 0xFF);
    std::copy(before.begin(), before.begin() + std::min(before.size(), size), flash.begin());
    std::copy(program.begin(), program.end(), flash.begin());
    return flash;
}

// The application flash a download of `program` must leave: the program, erased beyond.
Bytes ApplicationFlash(const Bytes& program, size_t size)
{
    Bytes flash(size, 0xFF);
    std::copy(program.begin(), program.end(), flash.begin());
    return flash;
}

std::string Baud(const BoardKind& kind)
{
    return std::to_string(kind.baud);
}

struct BoardCase
{
    const char* name;
    BoardKind kind;
    const char* deviceName;
    // A bootloader changed to announce itself: its 0x00 must not show up as text.
    bool announce;
    const char* protocol = nullptr; // an option that chooses the protocol, if any
};

void PrintTo(const BoardCase& row, std::ostream* out)
{
    *out << row.name;
}

class ResetBoard : public ::testing::TestWithParam<BoardCase>
{
};

} // namespace

// Without --exit the run stays a terminal, so the new application's greeting shows up.
TEST_P(ResetBoard, DownloadsThroughTheStockBootloaderAndTheApplicationGreets)
{
    const BoardCase& row = GetParam();
    Bytes program = ReadWholeFile(DemoFile(HELLO_DIR, "hello", row.kind, "bin"));
    ASSERT_FALSE(program.empty());
    BoardOptions options = StockForm(row.kind);
    options.announce = row.announce;
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());

    std::vector<std::string> args = {
        "--reset", "-p",           board.linePath(),
        "-b",      Baud(row.kind), DemoFile(HELLO_DIR, "hello", row.kind, "hex")};
    if (row.protocol != nullptr)
    {
        args.insert(args.begin(), row.protocol);
    }
    TarvikProcess tarvik(args);
    EXPECT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    EXPECT_TRUE(StartedThen(tarvik.out(), Green(kGreeting))) << tarvik.out();

    std::string out = tarvik.out();
    EXPECT_NE(std::string::npos, out.find("Bootloader detected\nFound: " +
                                          std::string(row.deviceName) + "\n\nProgramming - #"))
        << out;
    EXPECT_EQ(1u, Occurrences(out, "Bootloader detected"));
    EXPECT_NE(std::string::npos, out.find("\n  Verifying - #")) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(std::string::npos, out.find('\0')) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    EXPECT_EQ(ApplicationFlash(program, row.kind.appFlashSize), flash);
}

INSTANTIATE_TEST_SUITE_P(
    Stock, ResetBoard,
    ::testing::Values(
        BoardCase{"optiboot_atmega168", kOptibootATmega168, "ATMega168", false},
        BoardCase{"optiboot_atmega328p", kOptibootATmega328P, "ATMega328P", false},
        BoardCase{"optiboot_atmega8", kOptibootATmega8, "ATMega8", false},
        BoardCase{"atmegaboot_atmega168", kATmegaBootATmega168, "ATMega168", false},
        BoardCase{"atmegaboot_atmega328p", kATmegaBootATmega328P, "ATMega328P", false},
        BoardCase{"announcing_optiboot_atmega168", kOptibootATmega168, "ATMega168", true},
        BoardCase{"atmegaboot_atmega1280", kATmegaBootATmega1280, "ATMega1280", false},
        BoardCase{"stk500v2_atmega2560", kStk500v2ATmega2560, "ATMega2560", false, "--stk500v2"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace
{

struct App
{
    const char* dir;
    const char* name;
    const char* text; // what it prints, in part
};

const App kHello = {HELLO_DIR, "hello", kGreeting};
const App kChatter = {CHATTER_DIR, "chatter", "chatter "};

// A board that does not reset when the port opens: powered at once, its bootloader has given
// up and the application it holds runs before tarvik starts; only the reset button brings the
// bootloader back.
struct LateResetCase
{
    const char* name;
    App running;    // in the flash before, printing
    App downloaded; // the file tarvik downloads
    // The reset comes once the running application's text has come through tarvik;
    // otherwise a couple of seconds after tarvik started, as a person reaching for the button.
    bool resetOnText;
    bool exit;
};

void PrintTo(const LateResetCase& row, std::ostream* out)
{
    *out << row.name;
}

class LateReset : public ::testing::TestWithParam<LateResetCase>
{
};

} // namespace

TEST_P(LateReset, DownloadSucceedsOnceTheButtonIsPressed)
{
    const LateResetCase& row = GetParam();
    const BoardKind& kind = kOptibootATmega168;
    Bytes program = ReadWholeFile(DemoFile(row.downloaded.dir, row.downloaded.name, kind, "bin"));
    ASSERT_FALSE(program.empty());
    BoardOptions options = StockForm(kind);
    options.resetOnOpen = false;
    options.loadFlash = DemoFile(row.running.dir, row.running.name, kind, "bin");
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());
    {
        LineClient peek(board.linePath(), kind.baud);
        std::string seen = peek.readUntil(row.running.text, Millis(5000));
        ASSERT_NE(std::string::npos, seen.find(row.running.text)) << seen;
    }

    // STK500 named: a search at the rate given would also sign on with STK500v2, and optiboot
    // takes a byte that starts no command of its own for the end of its window.
    std::vector<std::string> args = {
        "-s",
        "--reset",
        "-p",
        board.linePath(),
        "-b",
        Baud(kind),
        DemoFile(row.downloaded.dir, row.downloaded.name, kind, "hex")};
    if (row.exit)
    {
        args.insert(args.begin(), "--exit");
    }
    TarvikProcess tarvik(args,
                         row.exit ? TarvikProcess::Input::DevNull : TarvikProcess::Input::Console);
    // With --exit the output is a pipe here, so target text comes without colour codes.
    auto shown = [&](const std::string& text) { return row.exit ? text : Green(text); };
    if (row.resetOnText)
    {
        ASSERT_TRUE(tarvik.waitForOutput(shown(row.running.text), kWait)) << tarvik.out();
    }
    else
    {
        std::this_thread::sleep_for(Millis(2500));
    }
    ASSERT_EQ(std::string::npos, tarvik.out().find("Bootloader detected")) << tarvik.out();
    board.pressReset();

    if (row.exit)
    {
        ExitInfo exit = tarvik.wait(kWait);
        EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    }
    else
    {
        EXPECT_TRUE(tarvik.waitForOutput(Green(row.downloaded.text), kWait)) << tarvik.out();
        EXPECT_TRUE(StartedThen(tarvik.out(), Green(row.downloaded.text))) << tarvik.out();
    }
    std::string out = tarvik.out();
    EXPECT_NE(std::string::npos, out.find("Bootloader detected\nFound: ATMega168\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    size_t started = out.find("Starting...\n\n");
    ASSERT_NE(std::string::npos, started) << out;
    EXPECT_EQ(std::string::npos, out.find(shown(row.running.text), started)) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    // Requests that met the chip in its reset are lost there, as on the chip: no count to check.
    ASSERT_TRUE(board.stop(flash).finished);
    // Pages the download did not touch keep the earlier application, as on a real chip.
    const Bytes before = ReadWholeFile(options.loadFlash);
    EXPECT_EQ(WrittenOver(before, program, kind.appFlashSize), flash);
}

// The greeting application echoes what it receives, the synchronisation requests included;
// the chatter application reads nothing, so they wait in the chip's receive path.
INSTANTIATE_TEST_SUITE_P(Board, LateReset,
                         ::testing::Values(LateResetCase{"ButtonPressedSecondsAfterStarting",
                                                         kHello, kChatter, false, true},
                                           LateResetCase{"ApplicationChattersUntilTheButton",
                                                         kChatter, kHello, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A USB adapter's latency on both ways of the line: the synchronisation settles on the round
// trip it measures, so that an answer still on its way is never taken for the next one.
class LatentLine : public ::testing::TestWithParam<double>
{
};

TEST_P(LatentLine, ResetProgramsTheStockBoard)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardOptions options = StockForm(kind);
    options.latencyMs = GetParam();
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());
    TempDir dir;
    Bytes program = ProgramBytes(2048, 0x3C);
    program[0] = 0xFF; // a jump to itself: the program never runs off into the text
    program[1] = 0xCF;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--reset", "--exit", "-p", board.linePath(), "-b", Baud(kind), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(60000));
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    EXPECT_EQ(ApplicationFlash(program, kind.appFlashSize), flash);
}

INSTANTIATE_TEST_SUITE_P(Adapter, LatentLine, ::testing::Values(20.0, 40.0),
                         [](const auto& info)
                         { return std::to_string(int(info.param)) + "msEachWay"; });

// The Mega 2560's stock bootloader reaches its whole flash: an image of 140 KiB runs past the
// 128 KiB that a 16-bit word address reaches.
TEST(ResetBoardMega, AnImagePast128KiBLandsWhole)
{
    const BoardKind& kind = kStk500v2ATmega2560;
    Bytes image = ProgramBytes(140 * 1024, 0x6B);
    image[0] = 0xFF; // a jump to itself: the program never runs off into the text
    image[1] = 0xCF;
    TempDir dir;
    std::string binary = dir.file("app.bin", std::string(image.begin(), image.end()));
    std::string file = dir.path() + "/app.srec";
    // S2 records, as srec_cat writes an image past 64 KiB.
    ASSERT_EQ(0, system(("srec_cat '" + binary + "' -binary -o '" + file + "' -motorola").c_str()));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik(
        {"--reset", "--stk500v2", "--exit", "-p", board.linePath(), "-b", Baud(kind), file},
        TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(120000));
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    EXPECT_NE(std::string::npos, tarvik.out().find("Found: ATMega2560\n")) << tarvik.out();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    EXPECT_EQ(ApplicationFlash(image, kind.appFlashSize), flash);
}

// Over an old program, an image that begins above address 0 lands whole: every page from 0 up
// is written in the bootloader's order, so each is erased before it is written.
TEST(ResetBoardMega, AnImageAboveZeroOverAnOldProgramLandsWhole)
{
    const BoardKind& kind = kStk500v2ATmega2560;
    TempDir dir;
    BoardOptions options = StockForm(kind);
    options.loadFlash = dir.file("old.bin", std::string(0x2000, '\0'));
    Bytes page = ProgramBytes(256);
    std::string file = dir.file("page.hex", IntelHex({{0x1000, page}}));
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik(
        {"--reset", "--stk500v2", "--exit", "-p", board.linePath(), "-b", Baud(kind), file},
        TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    ASSERT_GE(flash.size(), 0x1100u);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(Bytes(flash.begin() + 0x1000, flash.begin() + 0x1100), page);
    // The summary counts the erased pages too: they went on the line.
    EXPECT_TRUE(Contains(tarvik.out(), "Wrote 4,352 bytes (256 from the file) and verified them "))
        << tarvik.out();
}

// Without -b, --reset finds the board's rate and protocol itself, on boards that garble every
// wrong rate, and says what it found.
struct SearchCase
{
    BoardKind kind;
    const char* found;
};

void PrintTo(const SearchCase& c, std::ostream* out)
{
    *out << c.kind.name;
}

class RateSearch : public ::testing::TestWithParam<SearchCase>
{
};

TEST_P(RateSearch, FindsTheRateAndTheProtocolAndDownloads)
{
    const SearchCase& c = GetParam();
    AvrBoard board(AVR_BOARD_BINARY, StockForm(c.kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik(
        {"--reset", "-p", board.linePath(), DemoFile(HELLO_DIR, "hello", c.kind, "hex")});
    EXPECT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    std::string out = tarvik.out();
    EXPECT_NE(std::string::npos, out.find(c.found)) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(1u, Occurrences(out, "Bootloader detected"));
    // What the wrong rates and protocols heard (garbage, another kind's answers) is not shown.
    EXPECT_EQ(std::string::npos, out.substr(0, out.find(c.found)).find("\x1b[1;32m")) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    Bytes program = ReadWholeFile(DemoFile(HELLO_DIR, "hello", c.kind, "bin"));
    EXPECT_EQ(ApplicationFlash(program, c.kind.appFlashSize), flash);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RateSearch,
    ::testing::Values(
        SearchCase{kOptibootATmega328P,
                   "Found STK500 at 115200 (give -b 115200 to skip the search)"},
        SearchCase{kATmegaBootATmega328P,
                   "Found STK500 at 57600 (give -b 57600 to skip the search)"},
        SearchCase{kATmegaBootATmega168,
                   "Found STK500 at 19200 (give -b 19200 to skip the search)"},
        SearchCase{kStk500v2ATmega2560,
                   "Found STK500v2 at 115200 (give -b 115200 --stk500v2 to skip the search)"}),
    [](const auto& info) { return std::string(info.param.kind.name); });

// A search that finds nothing at the rate given, on a board whose bootloader answers at another
// rate, shows nothing of what it heard: the garbage at the wrong rate is no text.
TEST(ResetBoard, AFailedSearchShowsNoRawBytes)
{
    const BoardKind& kind = kATmegaBootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "--exit", "--no-memory", "--wait=3", "-b", "115200", "-p",
                          board.linePath(), DemoFile(HELLO_DIR, "hello", kind, "hex")},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    std::string out = tarvik.out();
    EXPECT_TRUE(Contains(out, "ERROR: No bootloader answered within 3.0 s")) << out;
    for (char ch : out)
    {
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f))
            << "a raw byte 0x" << std::hex << (static_cast<unsigned>(ch) & 0xff) << " in " << out;
    }
}

// Keys typed all through a download on stock optiboot, which answers a stray byte by resetting
// into the application: the download is verified, and the keys reach the new application
// afterwards.
TEST(ResetBoardKeys, KeysTypedEvery200msLeaveTheDownloadVerified)
{
    const BoardKind& kind = kOptibootATmega328P;
    Bytes program = ReadWholeFile(DemoFile(HELLO_DIR, "hello", kind, "bin"));
    ASSERT_FALSE(program.empty());
    // A larger image keeps the download going for a while: the application, then text.
    Bytes image = program;
    image.resize(12 * 1024, 0x55);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, image}}));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "-p", board.linePath(), "-b", Baud(kind), file});
    std::atomic<bool> typing{true};
    size_t typed = 0;
    // A key that the greeting does not hold: the application echoes each one.
    std::thread keys(
        [&]
        {
            while (typing)
            {
                tarvik.typeKeys("z");
                ++typed;
                std::this_thread::sleep_for(Millis(200));
            }
        });
    bool started = tarvik.waitForOutput("Starting...\n\n", kWait);
    typing = false;
    keys.join();
    ASSERT_TRUE(started) << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputCount(Green("z"), typed, kWait)) << typed << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), Green("z")), typed) << tarvik.out();
    EXPECT_EQ(std::string::npos, tarvik.out().find("ERROR")) << tarvik.out();
    EXPECT_GE(Occurrences(tarvik.out(), "#"), 2u * 96);
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    EXPECT_EQ(ApplicationFlash(image, kind.appFlashSize), flash);
}

// Keys typed while the pages are written wait for the application, not just for the end of the
// download: optiboot resets through its watchdog after the last answer and ATmegaBOOT reads on
// until its own timeout, and either takes a key in between for a command.
class ResetBoardHeldKeys : public ::testing::TestWithParam<BoardKind>
{
};

TEST_P(ResetBoardHeldKeys, ReachTheStartedApplicationInTheOrderTyped)
{
    const BoardKind& kind = GetParam();
    Bytes image = ReadWholeFile(DemoFile(HELLO_DIR, "hello", kind, "bin"));
    ASSERT_FALSE(image.empty());
    image.resize(8 * 1024, 0x55);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, image}}));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "-p", board.linePath(), file});
    ASSERT_TRUE(tarvik.waitForOutput("Programming - ", kWait)) << tarvik.out();
    const std::string keys = "13579";
    for (char key : keys)
    {
        tarvik.typeKeys(std::string(1, key));
        std::this_thread::sleep_for(Millis(20));
    }
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", kWait)) << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutput(Green(std::string(1, keys.back())), kWait)) << tarvik.out();
    std::string out = tarvik.out();
    size_t at = out.find("Starting...\n\n");
    for (char key : keys)
    {
        at = out.find(Green(std::string(1, key)), at);
        ASSERT_NE(std::string::npos, at) << "key " << key << " lost:\n" << out;
    }
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

INSTANTIATE_TEST_SUITE_P(Boards, ResetBoardHeldKeys,
                         ::testing::Values(kOptibootATmega328P, kATmegaBootATmega328P,
                                           kStk500v2ATmega2560),
                         [](const auto& info) { return std::string(info.param.name); });

#else

TEST(ResetBoard, NeedsTheSimulatedBoard)
{
    FAIL() << "the simulated board was not built: simavr and avr-gcc are needed";
}

#endif

// A bootloader that finds a request twice in its receiver answers it twice; the second answer
// arrives while tarvik settles on the first. It must not be taken for the answer to a later
// command: the line has to stay quiet for a round trip before the download goes on.
TEST(ResetScripted, ALateSecondAnswerIsNotTakenForTheAnswerToALaterCommand)
{
    Bytes program = ProgramBytes(300);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    TarvikProcess tarvik({"--reset", "--exit", "-p", line.slavePath(), "-b", "115200", file},
                         TarvikProcess::Input::DevNull);
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", Millis(5000))) << tarvik.out();
    // The application's last words and an announcing bootloader's 0x00 come first.
    line.write(Bytes{'b', 'y', 'e', 0x00});
    Stk500Target target(line.master());
    target.repeatAnswerAt(2, Millis(3));

    ExitInfo exit = tarvik.wait(Millis(10000));
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    std::vector<Stk500Target::Command> commands = target.commands();
    size_t syncs = 0;
    while (syncs < commands.size() && commands[syncs].code == 0x30)
    {
        ++syncs;
    }
    // Asked, confirmed, and confirmed again after the late answer.
    EXPECT_EQ(syncs, 3u);
    std::string out = tarvik.out();
    EXPECT_NE(std::string::npos, out.find("byeBootloader detected\nFound: ATMega168\n"
                                          "\nProgramming - ###"
                                          "\n  Verifying - ###"
                                          "\n\nStarting...\n\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    EXPECT_EQ(std::string::npos, out.find('\0')) << out;
    EXPECT_EQ(program, target.flash(0, program.size()));
    // Nothing landed anywhere else: an answer taken for the wrong command moves a page.
    EXPECT_EQ(Bytes(4096, 0xFF), target.flash(program.size(), 4096));
    EXPECT_FALSE(target.inProgrammingMode());
}

// Bytes of an application that look like an answer (0x14 0x10) are not believed: the second
// exchange that confirms an answer goes unanswered, and tarvik asks again.
TEST(ResetScripted, AnApplicationsLookalikeAnswerIsNotBelieved)
{
    Bytes program = ProgramBytes(300);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    TarvikProcess tarvik({"--reset", "--exit", "-p", line.slavePath(), "-b", "115200", file},
                         TarvikProcess::Input::DevNull);
    // The first request reaches an application, which happens to send 0x14 0x10 back.
    ASSERT_EQ((Bytes{0x30, 0x20}), line.readExactly(2, Millis(5000)));
    line.write(Bytes{0x14, 0x10});
    // The confirming request goes unanswered; only then does the bootloader come.
    ASSERT_EQ((Bytes{0x30, 0x20}), line.readExactly(2, Millis(5000)));
    Stk500Target target(line.master());

    ExitInfo exit = tarvik.wait(Millis(10000));
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    EXPECT_EQ(program, target.flash(0, program.size()));
    EXPECT_EQ(std::string::npos, tarvik.out().find("ERROR")) << tarvik.out();
}

// An application that never stops talking must not hold the requests off: they still go out,
// and the window still closes on time.
TEST(ResetScripted, AStreamingApplicationDoesNotHoldTheRequestsOff)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(300)));
    PtyPair line;
    std::atomic<bool> streaming{true};
    std::thread application(
        [&]
        {
            const Bytes text(64, 'x');
            while (streaming)
            {
                line.write(text);
            }
        });
    auto start = Clock::now();
    TarvikProcess tarvik(
        {"-s", "--reset", "--wait=2", "-p", line.slavePath(), "-b", "115200", file});

    bool ended = tarvik.waitForOutput("ERROR: No bootloader answered", Millis(4000));
    auto took = Clock::now() - start;
    Bytes wire = line.readUntilQuiet(Millis(100), Millis(1000));
    streaming = false;
    application.join();

    ASSERT_TRUE(ended);
    EXPECT_LT(took, Millis(4000));
    // At 0.1, 0.8 and 1.5 s into the window, whole.
    EXPECT_GE(wire.size(), 3u * 2) << "the requests stopped while the application talked";
    for (size_t i = 0; i + 1 < wire.size(); i += 2)
    {
        EXPECT_EQ((Bytes{wire[i], wire[i + 1]}), (Bytes{0x30, 0x20})) << "at " << i;
    }
    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(Millis(5000)).finished);
}

// Two answers and then a stream that never pauses (a wrong guess that looked like an answer, or
// another program on the port): the quiet wait after the confirmation does not go on for ever,
// and the window still ends the attempt.
struct NeverQuietTry
{
    ExitInfo exit;
    Millis took{0};
    std::string out;
    Millis longestPause{0}; // of the stream, as its writer saw it
};

NeverQuietTry RunAgainstAStreamAfterTheConfirmation(const std::string& file)
{
    PtyPair line;
    NeverQuietTry run;
    auto start = Clock::now();
    TarvikProcess tarvik(
        {"-s", "--reset", "--exit", "--wait=1", "-p", line.slavePath(), "-b", "115200", file},
        TarvikProcess::Input::DevNull);
    const Bytes kAnswer{0x14, 0x10};
    const Bytes kText(8, 'x');
    for (int request = 0; request < 2; ++request)
    {
        if (line.readExactly(2, Millis(5000)) != Bytes{0x30, 0x20})
        {
            run.out = "request " + std::to_string(request) + " did not come\n" + tarvik.out();
            return run;
        }
        if (request == 0)
        {
            line.write(kAnswer);
        }
    }
    // The stream begins in the same write as the confirming answer.
    Bytes answerAndText = kAnswer;
    answerAndText.insert(answerAndText.end(), kText.begin(), kText.end());
    line.write(answerAndText);
    auto last = Clock::now();
    std::atomic<bool> streaming{true};
    std::thread application(
        [&]
        {
            while (streaming)
            {
                std::this_thread::sleep_for(Millis(1));
                line.write(kText);
                auto now = Clock::now();
                run.longestPause =
                    std::max(run.longestPause, std::chrono::duration_cast<Millis>(now - last));
                last = now;
            }
        });
    run.exit = tarvik.wait(Millis(6000));
    run.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    streaming = false;
    application.join();
    run.out = tarvik.out();
    return run;
}

TEST(ResetScripted, ALineThatNeverFallsQuietAfterTheConfirmationEndsTheWindow)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(300)));
    // A stream whose writer was held up for as long as the quiet wait did fall quiet: on a
    // machine that busy the try proves nothing, and another is made.
    const Millis kShortestQuiet(10);
    NeverQuietTry run;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        run = RunAgainstAStreamAfterTheConfirmation(file);
        if (run.longestPause < kShortestQuiet)
        {
            break;
        }
    }
    if (run.longestPause >= kShortestQuiet)
    {
        GTEST_SKIP() << "the machine was too busy to keep a stream going without a pause";
    }
    ASSERT_TRUE(run.exit.finished) << "still waiting for the line to fall quiet\n" << run.out;
    EXPECT_EQ(1, run.exit.code);
    EXPECT_LT(run.took, Millis(4000));
    EXPECT_NE(std::string::npos, run.out.find("ERROR: The line did not fall quiet after the "
                                              "answer to the synchronisation request"))
        << run.out;
}

// Nothing on the line answers: one request at a time, each given the bootloader's start-up
// to be answered, then one error once the window is over, and the run stays a terminal whose
// keys still go out.
TEST(ResetScripted, SilentLineGetsOneRequestAtATimeThenOneError)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(300)));
    PtyPair line;
    auto start = Clock::now();
    TarvikProcess tarvik(
        {"-s", "--reset", "--wait=2", "-p", line.slavePath(), "-b", "115200", file});

    std::vector<Clock::time_point> requests;
    bool errorBeforeTheWindowEnded = false;
    while (Clock::now() - start < Millis(2500))
    {
        // The window is 2 s from tarvik's start, which comes after this clock's.
        if (Clock::now() - start < Millis(1800) && Contains(tarvik.out(), "ERROR"))
        {
            errorBeforeTheWindowEnded = true;
        }
        Bytes request = line.readExactly(2, Millis(100));
        if (request.empty())
        {
            continue;
        }
        ASSERT_EQ((Bytes{0x30, 0x20}), request);
        requests.push_back(Clock::now());
    }
    ASSERT_TRUE(tarvik.waitForOutput("ERROR: No bootloader answered the synchronisation request",
                                     Millis(3000)))
        << tarvik.out();
    auto took = Clock::now() - start;
    EXPECT_LT(took, Millis(4000));
    EXPECT_FALSE(errorBeforeTheWindowEnded) << tarvik.out();
    // At 0.1, 0.8 and 1.5 s into the window.
    ASSERT_GE(requests.size(), 3u);
    for (size_t i = 1; i < requests.size(); ++i)
    {
        EXPECT_GE(requests[i] - requests[i - 1], Millis(500)) << "request " << i;
    }

    tarvik.typeKeys("k");
    EXPECT_EQ(Bytes{'k'}, line.readExactly(1, Millis(2000)));
    EXPECT_EQ(1u, Occurrences(tarvik.out(), "ERROR")) << tarvik.out();
    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(Millis(5000)).finished);
}

// Nothing answers at any rate: one error line, which names what was tried, once the wait is over.
// A search that finds nothing says so in one line, also when an application on the line sends
// what looks like an answer (no auto-reset: the bootloader never runs), without a pause or with
// pauses long enough for the line to seem quiet after it: an answer that does not settle, or
// that settles but then does not answer the next command, is not taken for the bootloader, and
// nothing is reported found.
TEST(ResetScripted, ASearchThatFindsNothingNamesWhatItTried)
{
    for (int pauseMs : {-1, 0, 60})
    {
        TempDir dir;
        std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(300)));
        PtyPair line;
        std::atomic<bool> done{false};
        // What does not fit into the line while nobody reads it is dropped: the writer never
        // waits for tarvik.
        fcntl(line.master(), F_SETFL, fcntl(line.master(), F_GETFL) | O_NONBLOCK);
        std::thread application(
            [&]
            {
                std::string text = std::string(pauseMs == 0 ? 256 : 1, 'T') + " \x14\x10 21\r\n";
                while (pauseMs >= 0 && !done)
                {
                    ssize_t written = ::write(line.master(), text.data(), text.size());
                    (void)written;
                    std::this_thread::sleep_for(Millis(pauseMs == 0 ? 1 : pauseMs));
                }
            });
        TarvikProcess tarvik({"--reset", "--exit", "--wait=4", "-p", line.slavePath(), file},
                             TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(Millis(8000));
        done = true;
        application.join();
        EXPECT_TRUE(exit.exited && exit.code == 1) << pauseMs << tarvik.out();
        std::string out = tarvik.out();
        EXPECT_NE(std::string::npos,
                  out.find("ERROR: No bootloader answered within 4.0 s: tried STK500 at 115200, "
                           "STK500 at 57600, STK500v2 at 115200, STK500 at 19200, AVR109 through "
                           "the 1200-baud touch (3.0 s for its port), one bootloader window of "
                           "0.85 s each"))
            << pauseMs << out;
        EXPECT_EQ(1u, Occurrences(out, "ERROR")) << pauseMs << out;
        EXPECT_EQ(std::string::npos, out.find("Found ")) << pauseMs << out;
        EXPECT_EQ(std::string::npos, out.find("Bootloader detected")) << pauseMs << out;
        // A search that found nothing shows nothing of what it heard.
        EXPECT_EQ(std::string::npos, out.find(" 21\r\n")) << pauseMs << out;
    }
}
