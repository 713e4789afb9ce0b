// The flash as a whole through the built program on the chip-true boards: a backup holds the
// whole program below the bootloader that answered and restores it, --erase makes the flash equal
// the file, and a section placed inside a page by the linker lands with the bytes around it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "ReadFile.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(60000);
const char kGreeting[] = "Hello from tarvik's demo board!";

std::string Baud(const BoardKind& kind)
{
    return std::to_string(kind.baud);
}

// 31232 as the summary writes it: "31,232".
std::string WithThousands(size_t value)
{
    std::string digits = std::to_string(value);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
    {
        digits.insert(size_t(at), ",");
    }
    return digits;
}

// The flash a file leaves on an erased chip: its bytes, and 0xFF everywhere else.
Bytes FlashOf(const std::string& file, size_t size)
{
    Bytes flash(size, 0xFF);
    FileInfo* image = ReadFile(file.c_str());
    EXPECT_NE(image, nullptr) << file;
    for (const FileSegment* segment = image ? image->head : nullptr; segment;
         segment = segment->next)
    {
        for (uint32_t i = 0; i < segment->lenThisSegment && segment->address + i < size; ++i)
        {
            flash[segment->address + i] = segment->data[i];
        }
    }
    FreeFile(image);
    return flash;
}

// One run of tarvik against the board that ends by itself; its output when it did not end well.
::testing::AssertionResult RunsToTheEnd(const std::vector<std::string>& args, std::string* out)
{
    TarvikProcess tarvik(args, TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    *out = tarvik.out() + tarvik.err();
    if (exit.exited && exit.code == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << *out;
}

// A board with `flash` in its application flash; what it holds once tarvik is done.
struct BoardWith
{
    BoardWith(const BoardKind& kind, const Bytes& flash)
    {
        BoardOptions options = StockForm(kind);
        if (!flash.empty())
        {
            options.loadFlash = dir.file("flash.bin", std::string(flash.begin(), flash.end()));
        }
        board = std::make_unique<AvrBoard>(AVR_BOARD_BINARY, options.args());
        EXPECT_TRUE(board->waitReady());
    }

    Bytes stop()
    {
        Bytes flash;
        EXPECT_TRUE(board->stop(flash).finished);
        EXPECT_EQ(LostBytesLine(board->process().err()), kNothingLost);
        return flash;
    }

    TempDir dir;
    std::unique_ptr<AvrBoard> board;
};

struct BackupCase
{
    const char* name;
    BoardKind kind;
    size_t programBytes; // nearly all the flash below the bootloader
};

void PrintTo(const BackupCase& c, std::ostream* out)
{
    *out << c.name;
}

class WholeBackup : public ::testing::TestWithParam<BackupCase>
{
};

} // namespace

// The backup reaches up to the bootloader that answered (optiboot's 512 bytes, ATmegaBOOT's
// 2 KiB), not merely up to the chip's largest boot section, and restoring it onto an erased board
// gives the same flash.
TEST_P(WholeBackup, HoldsTheWholeProgramAndRestoresTheSameFlash)
{
    const BackupCase& c = GetParam();
    Bytes program = ProgramBytes(c.programBytes);
    TempDir dir;
    std::string backup = dir.path() + "/backup.hex";
    std::string out;
    {
        BoardWith b(c.kind, program);
        ASSERT_TRUE(RunsToTheEnd({"--read=" + backup, "--reset", "--exit", "-p",
                                  b.board->linePath(), "-b", Baud(c.kind)},
                                 &out));
        EXPECT_TRUE(Contains(out, "Read " + WithThousands(c.kind.appFlashSize) + " bytes")) << out;
        EXPECT_FALSE(Contains(out, "not one tarvik knows")) << out;
        b.stop();
    }
    BoardWith fresh(c.kind, Bytes());
    ASSERT_TRUE(RunsToTheEnd(
        {"--reset", "--exit", "-p", fresh.board->linePath(), "-b", Baud(c.kind), backup}, &out));
    Bytes expected = program;
    expected.resize(c.kind.appFlashSize, 0xFF);
    EXPECT_EQ(expected, fresh.stop());
}

INSTANTIATE_TEST_SUITE_P(Boards, WholeBackup,
                         ::testing::Values(BackupCase{"uno_optiboot", kOptibootATmega328P, 31232},
                                           BackupCase{"old_nano_atmegaboot", kATmegaBootATmega328P,
                                                      30208}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small backup restored with --erase over a larger program leaves the flash equal to the
// backup: the pages it leaves out are erased, as a chip erase would.
TEST(WholeFlash, EraseMakesTheFlashEqualTheFile)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardWith b(kind, ProgramBytes(8 * 1024, 0x3C));
    Bytes small = ProgramBytes(2 * 1024, 0x77);
    std::string file = b.dir.file("small.hex", IntelHex(0, small));
    std::string out;
    ASSERT_TRUE(RunsToTheEnd(
        {"--erase", "--reset", "--exit", "-p", b.board->linePath(), "-b", Baud(kind), file}, &out));
    Bytes expected = small;
    expected.resize(kind.appFlashSize, 0xFF);
    EXPECT_EQ(expected, b.stop());
    // The pages it erased are counted as written.
    EXPECT_TRUE(Contains(out, "Wrote " + WithThousands(kind.appFlashSize) +
                                  " bytes (2,048 from the file) and verified them in "))
        << out;
}

// A program built with a section of its own at 0x7DF0 (-Wl,--section-start=.fwversion=0x7DF0)
// starts and ends inside a page: it is written with the chip's bytes around it, verified, and the
// application runs.
TEST(WholeFlash, ASectionInsideAPageIsWrittenAndVerified)
{
    const BoardKind& kind = kOptibootATmega328P;
    std::string file = std::string(HELLO_DIR) + "/hello_fwversion_atmega328p.hex";
    BoardWith b(kind, Bytes());
    TarvikProcess tarvik({"--reset", "-p", b.board->linePath(), "-b", Baud(kind), file});
    ASSERT_TRUE(tarvik.waitForOutput(Green(kGreeting), kWait)) << tarvik.out();
    EXPECT_FALSE(Contains(tarvik.out(), "ERROR")) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
    Bytes flash = b.stop();
    EXPECT_EQ(FlashOf(file, kind.appFlashSize), flash);
    EXPECT_EQ(std::string(flash.begin() + 0x7DF0, flash.begin() + 0x7DF5), "1.2.3");
}

// A page that would reach into the bootloader's section is refused before the first write, with
// one line that says why; without it the lock bits would drop the page and the verify blame the
// chip.
TEST(WholeFlash, IntoTheBootloaderIsRefusedBeforeTheFirstWrite)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardWith b(kind, Bytes());
    std::string file = b.dir.file(
        "big.hex", IntelHex({{0, ProgramBytes(64)}, {uint16_t(kind.appFlashSize), Bytes(1, 0)}}));
    TarvikProcess tarvik({"--reset", "--exit", "-p", b.board->linePath(), "-b", Baud(kind), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(),
                         "ERROR: File '" + file +
                             "' has data at 0x07e00, inside the top 512 bytes of the ATMega328P's "
                             "flash, which its bootloader (optiboot) keeps for itself: nothing was "
                             "written\n"))
        << tarvik.out();
    EXPECT_FALSE(Contains(tarvik.out(), "Programming")) << tarvik.out();
    EXPECT_EQ(Bytes(kind.appFlashSize, 0xFF), b.stop());
}

// A board reset in the middle of a plain --reset download (no --exit, no --watch) ends the
// download within --stall with one error line, on a line of its own, and the run goes on as the
// terminal.
TEST(WholeFlash, AResetInTheMiddleOfADownloadEndsItWithinTheStall)
{
    const BoardKind& kind = kOptibootATmega328P;
    BoardWith b(kind, Bytes());
    std::string file = b.dir.file("app.hex", IntelHex(0, ProgramBytes(16 * 1024)));
    TarvikProcess tarvik(
        {"--reset", "--stall=1", "-p", b.board->linePath(), "-b", Baud(kind), file});
    ASSERT_TRUE(tarvik.waitForOutput("Programming - ####", kWait)) << tarvik.out();
    b.board->pressReset();
    auto reset = std::chrono::steady_clock::now();
    ASSERT_TRUE(tarvik.waitForOutput("\nERROR: The target stopped answering", Millis(5000)))
        << tarvik.out();
    EXPECT_LT(std::chrono::steady_clock::now() - reset, Millis(2500));
    // Still the terminal: no other line follows, and the run goes on.
    EXPECT_FALSE(tarvik.wait(Millis(300)).finished) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

#else

TEST(WholeFlash, NeedsTheSimulatedBoard)
{
    FAIL() << "the simulated board was not built: simavr and avr-gcc are needed";
}

#endif
