// --terminal-baud through the built program on the chip-true boards: the sketch prints at a rate
// of its own, apart from the bootloader's, and the terminal shows its greeting at that rate, given
// or found, after every download, and in a run without one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(30000);
const char kGreeting[] = "Hello from tarvik's demo board!";

std::string HelloAt(const BoardKind& kind, unsigned baud)
{
    return std::string(HELLO_DIR) + "/hello_" + kind.mcu + "_" + std::to_string(baud) + ".hex";
}

std::string Baud(const BoardKind& kind)
{
    return std::to_string(kind.baud);
}

struct RateCase
{
    const char* name;
    std::string terminalBaud;
    bool found; // the rate is found, and says so
};

void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.name;
}

class TerminalRate : public ::testing::TestWithParam<RateCase>
{
};

// Nothing but the one line of the search's result may come between the download's summary and
// the greeting: no garbage of the rates tried.
void ExpectGreetingAfterTheDownload(const std::string& out, bool found, size_t from = 0)
{
    size_t summary = out.find("Starting...\n\nWrote ", from);
    ASSERT_NE(summary, std::string::npos) << out;
    size_t lineEnd = out.find('\n', summary + 13);
    std::string next = found ? "Terminal at 9600 baud (found)\n" : "";
    EXPECT_EQ(
        out.compare(lineEnd + 1, next.size() + Green(kGreeting).size(), next + Green(kGreeting)), 0)
        << out.substr(summary);
}

} // namespace

// optiboot at 115200 downloads a sketch that prints at 9600: given or found, the terminal shows
// its greeting.
TEST_P(TerminalRate, TheSketchsGreetingShowsAfterTheDownload)
{
    const RateCase& c = GetParam();
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "-b", Baud(kind), "--terminal-baud=" + c.terminalBaud, "-p",
                          board.linePath(), HelloAt(kind, 9600)});
    ASSERT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    ExpectGreetingAfterTheDownload(tarvik.out(), c.found);
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

INSTANTIATE_TEST_SUITE_P(Given, TerminalRate,
                         ::testing::Values(RateCase{"given", "9600", false},
                                           RateCase{"found", "auto", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under --watch each re-download switches to the download's rate, then back.
TEST(TerminalRateWatch, HoldsThroughEveryReDownload)
{
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TempDir dir;
    Bytes hello =
        ReadWholeFile(HelloAt(kind, 9600).replace(HelloAt(kind, 9600).size() - 3, 3, "bin"));
    ASSERT_FALSE(hello.empty());
    std::string file = dir.file("app.hex", IntelHex(0, hello));
    TarvikProcess tarvik({"--reset", "--watch", "-b", Baud(kind), "--terminal-baud=9600", "-p",
                          board.linePath(), file});
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter(Green(kGreeting), &at, kWait)) << tarvik.out();
    for (uint8_t version = 1; version <= 2; ++version)
    {
        Bytes next = hello;
        next.resize(hello.size() + 64 * version, version); // never runs: past the program
        std::string fresh = file + ".new";
        std::ofstream(fresh) << IntelHex(0, next);
        ASSERT_EQ(0, rename(fresh.c_str(), file.c_str()));
        ASSERT_TRUE(tarvik.waitForOutputAfter("changed: a new download begins", &at, kWait))
            << tarvik.out();
        size_t download = at;
        ASSERT_TRUE(tarvik.waitForOutputAfter(Green(kGreeting), &at, kWait)) << tarvik.out();
        ExpectGreetingAfterTheDownload(tarvik.out(), false, download);
    }
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

// The old Nano's bootloader is found at 57600; its sketch prints at 115200, which is found too.
TEST(TerminalRateSearch, AfterARateSearchTheSketchsRateIsFound)
{
    const BoardKind& kind = kATmegaBootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "--no-memory", "--terminal-baud=auto", "-p", board.linePath(),
                          DemoFile(HELLO_DIR, "hello", kOptibootATmega328P, "hex")});
    ASSERT_TRUE(tarvik.waitForOutput("Terminal at 115200 baud (found)\n" + Green(kGreeting), kWait))
        << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), "Found STK500 at 57600")) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

// Without a download the terminal runs at the rate given, also one the rate table lacks.
TEST(TerminalRateAlone, ARunWithoutADownloadRunsAtTheRateGiven)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardOptions options = StockForm(kind);
    options.loadFlash = std::string(HELLO_DIR) + "/hello_" + kind.mcu + "_250000.bin";
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--terminal-baud=250000", "-p", board.linePath()});
    EXPECT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

namespace
{

std::string SketchAt(const BoardKind& kind, unsigned baud)
{
    return std::string(SKETCH_DIR) + "/sketch_" + kind.mcu + "_" + std::to_string(baud) + ".hex";
}

const char kSketchGreeting[] = "sketch-9600: hello\r\n";

} // namespace

// A sketch greets once, in setup(): the first run finds its rate after the greeting went by, and
// keeps it; the next run on the port with that program starts at it, and shows the greeting
// whole. Another program on the same port is not taken to talk at that rate.
TEST(TerminalRateMemory, TheNextRunShowsTheSketchsFirstLineWhole)
{
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    const std::string found = "Terminal at 9600 baud (found)\n";
    for (int run = 1; run <= 2; ++run)
    {
        TarvikProcess tarvik({"--reset", "-b", Baud(kind), "--terminal-baud=auto", "-p",
                              board.linePath(), SketchAt(kind, 9600)});
        ASSERT_TRUE(tarvik.waitForOutput(found, kWait)) << tarvik.out();
        if (run == 2)
        {
            EXPECT_TRUE(tarvik.waitForOutput(found + Green(kSketchGreeting), kWait))
                << tarvik.out();
            EXPECT_TRUE(Contains(tarvik.out(), "Starting...")) << tarvik.out();
        }
        tarvik.signal(SIGTERM);
        tarvik.wait(kWait);
    }
    // The greeting of a program at 115200 that follows on the same port: found at its own rate.
    TarvikProcess other({"--reset", "-b", Baud(kind), "--terminal-baud=auto", "-p",
                         board.linePath(), DemoFile(SKETCH_DIR, "sketch", kind, "hex")});
    EXPECT_TRUE(other.waitForOutput(
        "Terminal at 115200 baud (found)\n" + Green("sketch-115200: hello\r\n"), kWait))
        << other.out();
    other.signal(SIGTERM);
    other.wait(kWait);
}

// The rate found once holds for every re-download of a --watch run: from the first one on the
// greeting shows whole.
TEST(TerminalRateWatch, EveryReDownloadShowsTheSketchsFirstLineWhole)
{
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TempDir dir;
    Bytes sketch =
        ReadWholeFile(SketchAt(kind, 9600).replace(SketchAt(kind, 9600).size() - 3, 3, "bin"));
    ASSERT_FALSE(sketch.empty());
    std::string file = dir.file("app.hex", IntelHex(0, sketch));
    TarvikProcess tarvik({"--reset", "--watch", "--no-memory", "-b", Baud(kind),
                          "--terminal-baud=auto", "-p", board.linePath(), file});
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("Terminal at 9600 baud (found)\n", &at, kWait))
        << tarvik.out();
    for (uint8_t version = 1; version <= 2; ++version)
    {
        Bytes next = sketch;
        next.resize(sketch.size() + 64 * version, version); // never runs: past the program
        std::string fresh = file + ".new";
        std::ofstream(fresh) << IntelHex(0, next);
        ASSERT_EQ(0, rename(fresh.c_str(), file.c_str()));
        ASSERT_TRUE(tarvik.waitForOutputAfter("changed: a new download begins", &at, kWait))
            << tarvik.out();
        EXPECT_TRUE(tarvik.waitForOutputAfter(
            "Terminal at 9600 baud (found)\n" + Green(kSketchGreeting), &at, kWait))
            << tarvik.out().substr(at);
    }
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

#endif

// A target whose output reads as text at no rate: one line says so, with the rates tried and
// what to do, and nothing more of what it sends is shown, not even what then reads as text,
// until it talks again after a quiet spell: that is searched for again, and found.
TEST(TerminalRateNone, ASearchThatFindsNoRateSaysSoAndShowsNothingMore)
{
    PtyPair line;
    TarvikProcess tarvik({"--terminal-baud=auto", "-p", line.slavePath()});
    const Bytes junk = {0x00, 0x01, 0x02, 0x80, 0x81, 0x03, 0x04, 0x05};
    const std::string said = "No rate read as text (tried 38400, 9600, 115200, 57600, 19200, "
                             "250000, 4800, 2400, 1000000, 500000 and 230400 baud): the target's "
                             "output is not shown. Give its rate with --terminal-baud=RATE";
    // Each burst, after a pause, rules one rate out.
    auto deadline = std::chrono::steady_clock::now() + Millis(20000);
    while (!tarvik.waitForOutput(said, Millis(50)) && std::chrono::steady_clock::now() < deadline)
    {
        line.write(junk);
        line.readSome(Millis(0));
    }
    ASSERT_TRUE(Contains(tarvik.out(), said)) << tarvik.out();
    for (int i = 0; i < 5; ++i)
    {
        line.write(std::string("hello, world\r\n"));
    }
    EXPECT_FALSE(tarvik.waitForOutput("hello", Millis(2500))) << tarvik.out();
    EXPECT_FALSE(Contains(tarvik.out(), kGreenOn)) << tarvik.out();
    for (int i = 0; i < 3; ++i)
    {
        line.write(std::string("hello again, world\r\n"));
    }
    EXPECT_TRUE(tarvik.waitForOutput(
        "Terminal at 38400 baud (found)\n" + Green("hello again, world\r\n"), Millis(5000)))
        << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "No rate read as text"), 1u);
    tarvik.signal(SIGTERM);
    tarvik.wait(Millis(10000));
}

// A rate that is no rate is refused before anything is opened.
TEST(TerminalRateOption, AWrongRateIsRefused)
{
    for (const char* wrong : {"fast", "0", "-9600", "9600x", "5000000"})
    {
        RunResult run = RunTarvik({std::string("--terminal-baud=") + wrong, "-p", "/nonexistent"});
        EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << wrong;
        EXPECT_TRUE(Contains(run.err, "Invalid rate for --terminal-baud: '" + std::string(wrong)))
            << run.err;
    }
}
