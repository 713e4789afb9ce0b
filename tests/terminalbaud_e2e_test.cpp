// --terminal-baud through the built program on the chip-true boards: the sketch prints at a rate
// of its own, apart from the bootloader's, and the terminal shows its greeting at that rate, given
// or found, after every download, and in a run without one.
#include <gtest/gtest.h>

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

#endif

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
