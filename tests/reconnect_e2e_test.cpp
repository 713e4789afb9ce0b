// --reconnect through the built program on the simulated board: the board is unplugged and
// plugged in again (as a USB adapter re-enumerates) and tarvik follows it under the same name,
// in terminal mode, under --watch in the middle of a download, and under --exit.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(20000);
const char kGreeting[] = "Hello from tarvik's demo board!";
const BoardKind& kKind = kOptibootATmega328P;

// The stock board under a name of its own, as /dev/serial/by-id gives one.
struct LinkedBoard
{
    explicit LinkedBoard(bool withApplication, const BoardKind& kind = kKind)
    {
        BoardOptions options = StockForm(kind);
        options.link = dir.path() + "/board-tty";
        options.unplugMs = 800;
        if (withApplication)
        {
            options.loadFlash = DemoFile(HELLO_DIR, "hello", kind, "bin");
        }
        board = std::make_unique<AvrBoard>(AVR_BOARD_BINARY, options.args());
        EXPECT_TRUE(board->waitReady());
        link = options.link;
    }

    TempDir dir;
    std::string link;
    std::unique_ptr<AvrBoard> board;
};

// A run that resets the board as each download begins: with --reset, or by its protocol.
struct ReplugCase
{
    const char* name;
    BoardKind kind;
    std::vector<std::string> options;
};

void PrintTo(const ReplugCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReplugDuringWatch : public ::testing::TestWithParam<ReplugCase>
{
};

} // namespace

// In terminal mode the board's output goes on after a replug; keys typed meanwhile are dropped
// with a note.
TEST(Reconnect, TheTerminalFollowsTheBoardThroughAReplug)
{
    LinkedBoard b(true);
    TarvikProcess tarvik({"--reconnect", "-p", b.link, "-b", "115200"});
    ASSERT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();

    ASSERT_TRUE(b.board->unplug());
    ASSERT_TRUE(tarvik.waitForOutput("The port '" + b.link +
                                         "' has gone; waiting for it to come "
                                         "back",
                                     kWait))
        << tarvik.out();
    tarvik.typeKeys("x");
    ASSERT_TRUE(tarvik.waitForOutput("keys typed until it is back are dropped", kWait))
        << tarvik.out();
    ASSERT_TRUE(b.board->waitPluggedIn());
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("The port '" + b.link + "' is back\n", &at, kWait))
        << tarvik.out();
    // Opening the port again resets the board: the application greets again. It echoes what it
    // receives, so a key that had gone out would show.
    EXPECT_TRUE(tarvik.waitForOutputAfter(Green(kGreeting), &at, kWait)) << tarvik.out();
    EXPECT_EQ(std::string::npos, tarvik.out().find(Green("x"))) << tarvik.out();
    EXPECT_EQ(std::string::npos, tarvik.out().find("ERROR")) << tarvik.out();
    EXPECT_TRUE(tarvik.wait(Millis(0)).finished == false);
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

// A download cut off by a replug has failed; once the board is back the same file downloads
// again, and the next change after that downloads too.
TEST_P(ReplugDuringWatch, DownloadsAgainOnceTheBoardIsBack)
{
    const BoardKind& kind = GetParam().kind;
    LinkedBoard b(false, kind);
    Bytes first = ReadWholeFile(DemoFile(HELLO_DIR, "hello", kind, "bin"));
    ASSERT_FALSE(first.empty());
    // Long enough that the replug lands inside it.
    Bytes padded = first;
    padded.resize(16 * 1024, 0x5A);
    std::string file = b.dir.file("app.hex", IntelHex({{0, padded}}));
    std::vector<std::string> args = GetParam().options;
    args.insert(args.end(), {"--watch", "--reconnect", "-p", b.link, "-b", "115200", file});
    TarvikProcess tarvik(args);
    ASSERT_TRUE(tarvik.waitForOutput("Programming - ####", kWait)) << tarvik.out();
    ASSERT_TRUE(b.board->unplug());
    ASSERT_TRUE(
        tarvik.waitForOutput("ERROR: The download was cut off: the port went away\n", kWait))
        << tarvik.out();
    ASSERT_TRUE(b.board->waitPluggedIn());
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...\n\n", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(Green(kGreeting), &at, kWait)) << tarvik.out();

    Bytes second = first;
    second.resize(4 * 1024, 0xA5);
    std::string fresh = file + ".new";
    std::ofstream(fresh) << IntelHex({{0, second}});
    ASSERT_EQ(0, rename(fresh.c_str(), file.c_str()));
    ASSERT_TRUE(tarvik.waitForOutputAfter("' changed: a new download begins\n", &at, kWait))
        << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...\n\n", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(Green(kGreeting), &at, kWait)) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "Starting...\n\n"), 2u) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    ASSERT_TRUE(b.board->stop(flash).finished);
    // The second image over the first: its pages hold the new bytes, the rest the old ones.
    Bytes expected(kind.appFlashSize, 0xFF);
    std::copy(padded.begin(), padded.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.begin());
    EXPECT_EQ(expected, flash);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ReplugDuringWatch,
    ::testing::Values(ReplugCase{"optiboot_with_reset", kOptibootATmega328P, {"--reset"}},
                      // Its protocol resets the board by itself, without --reset.
                      ReplugCase{"stk500v2", kStk500v2ATmega2560, {"--stk500v2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Under --exit a loss is a failure, even with --reconnect.
TEST(Reconnect, ExitFailsWhenThePortGoesAway)
{
    LinkedBoard b(false);
    Bytes padded(16 * 1024, 0x5A);
    std::string file = b.dir.file("app.hex", IntelHex({{0, padded}}));
    TarvikProcess tarvik({"--exit", "--reset", "--reconnect", "-p", b.link, "-b", "115200", file},
                         TarvikProcess::Input::DevNull);
    ASSERT_TRUE(tarvik.waitForOutput("Programming - ####", kWait)) << tarvik.out();
    ASSERT_TRUE(b.board->unplug());
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
}

#endif
