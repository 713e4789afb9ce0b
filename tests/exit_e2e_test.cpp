// --exit: the run ends with the download's result. Each way out must give its status within
// its time, and 0 only for a download whose every page is in the target's flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AvrBoard.h"
#include "MegaLoadTarget.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kReady(5000);
const Millis kScripted(3000); // a scripted target over a pty answers at once

// Everything one run needs; a row's steps fill in what it uses.
struct Scene
{
    TempDir dir;
    PtyPair line;
    std::unique_ptr<Stk500Target> stk500;
    std::unique_ptr<MegaLoadTarget> megaLoad;
    std::unique_ptr<AvrBoard> board;
    const BoardKind* boardKind = nullptr;
    std::vector<DataRun> runs = {{0, ProgramBytes(300)}};
    std::string port = line.slavePath();
    std::string baud = "115200";
    std::string file; // empty: the runs, as Intel HEX
    bool withFile = true;
    std::unique_ptr<TarvikProcess> tarvik;
    // Where the row's time bound counts from: the start, or the moment a fault was made.
    Clock::time_point from;
    // A target that keeps doing something while tarvik runs, stopped when the scene ends.
    std::thread background;
    std::atomic<bool> stopBackground{false};

    ~Scene()
    {
        stopBackground = true;
        if (background.joinable())
        {
            background.join();
        }
    }

    void startStk500(const Bytes& signature = Stk500Target::kATMega168)
    {
        stk500 = std::make_unique<Stk500Target>(line.master(), signature);
    }
    void startMegaLoad() { megaLoad = std::make_unique<MegaLoadTarget>(line.master(), "BmcS"); }
#ifdef AVR_BOARD_BINARY
    void startBoard(const BoardKind& kind, const BoardOptions& options)
    {
        boardKind = &kind;
        board = std::make_unique<AvrBoard>(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board->waitReady());
        port = board->linePath();
        baud = std::to_string(kind.baud);
        file = DemoFile(HELLO_DIR, "hello", kind, "hex");
        runs = {{0, ReadWholeFile(DemoFile(HELLO_DIR, "hello", kind, "bin"))}};
        ASSERT_FALSE(runs[0].data.empty());
    }
#endif
    // The bootloader speaks only once tarvik has the line set up, as after a reset.
    void waitForReader()
    {
        ASSERT_TRUE(tarvik->waitForOutput("ReaderThread started\n", kReady)) << tarvik->out();
    }

    Bytes image(size_t size) const
    {
        Bytes flash(size, 0xFF);
        for (const DataRun& run : runs)
        {
            std::copy(run.data.begin(), run.data.end(), flash.begin() + run.address);
        }
        return flash;
    }
};

struct Way
{
    const char* name;
    std::vector<std::string> options;    // before the port, the rate and the file
    std::function<void(Scene&)> arrange; // before tarvik starts
    std::function<void(Scene&)> drive;   // while it runs
    int status;
    const char* says; // in its output or on its standard error
    Millis within;
    Millis notBefore = Millis(0);
    TarvikProcess::Input input = TarvikProcess::Input::DevNull;
    // The run must not end on this, a message that promises more than happens.
    const char* notLast = nullptr;
    // Never said, e.g. the port's error where the port is not to be opened at all.
    const char* never = nullptr;
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

void AnnounceAfterText(Scene& s)
{
    s.waitForReader();
    s.stk500->send(BytesOf("boot"));
    s.stk500->announce();
}

void PromptAfterText(Scene& s)
{
    s.waitForReader();
    s.megaLoad->send(BytesOf("boot"));
    s.megaLoad->prompt();
}

// The fault starts when the target has taken `count` commands and answered all but the last.
void SilentAfterCommands(Scene& s, size_t count)
{
    AnnounceAfterText(s);
    ASSERT_TRUE(s.stk500->waitForCommands(count, kReady)) << s.tarvik->out();
    s.from = Clock::now();
}

// Page 2 of a MegaLoad download is taken but never answered: the '<', then two pages of
// number, data and check byte.
void MegaLoadSilentFromPage2(Scene& s)
{
    PromptAfterText(s);
    ASSERT_TRUE(s.megaLoad->waitForWireBytes(1 + 2 * (2 + 128 + 1), kReady)) << s.tarvik->out();
    s.from = Clock::now();
}

const char kStk500Log[] = "bootBootloader detected\nFound: ATMega168\n"
                          "\nProgramming - ###"
                          "\n  Verifying - ###"
                          "\n\nStarting...\n\n";

const std::vector<Way> kWays = {
#ifdef AVR_BOARD_BINARY
    {"Stk500BoardDownloads",
     {},
     [](Scene& s)
     {
         BoardOptions options;
         options.mcu = kOptibootATmega168.mcu;
         options.waitOpen = true;
         s.startBoard(kOptibootATmega168, options);
     },
     nullptr,
     0,
     "Bootloader detected\nFound: ATMega168\n",
     Millis(20000)},
    {"ResetOnTheStockBoardDownloads",
     {"--reset"},
     [](Scene& s) { s.startBoard(kATmegaBootATmega328P, StockForm(kATmegaBootATmega328P)); },
     nullptr,
     0,
     "Bootloader detected\nFound: ATMega328P\n",
     Millis(20000)},
#endif
    {"Stk500ScriptedDownloads",
     {},
     [](Scene& s) { s.startStk500(); },
     AnnounceAfterText,
     0,
     kStk500Log,
     kScripted},
    {"MegaLoadDownloads",
     {"-m"},
     [](Scene& s)
     {
         s.runs = {{0x0000, ProgramBytes(300, 1)}, {0x1000, ProgramBytes(40, 2)}};
         s.startMegaLoad();
     },
     PromptAfterText,
     0,
     "boot\nDeviceID: ATMega16\n",
     kScripted},
    {"MegaLoadDownloadsAfterARefusedPage",
     {"-m"},
     [](Scene& s)
     {
         s.startMegaLoad();
         s.megaLoad->refusePage(1, 1);
     },
     PromptAfterText,
     0,
     // Beyond the plain run an error line starts a line of its own.
     "Writing 0x00080 ... \nERROR: *** Error *** - Retrying\nWriting 0x00080 ... ok\n",
     kScripted},
    {"ConsoleClosedBeforeTheBootloaderDoesNotEndTheRun",
     {},
     [](Scene& s) { s.startStk500(); },
     [](Scene& s)
     {
         s.waitForReader();
         s.tarvik->console().closeMaster();
         // Nothing shows that the end of input was seen; give it the time to be.
         std::this_thread::sleep_for(Millis(300));
         AnnounceAfterText(s);
     },
     0,
     kStk500Log,
     kScripted,
     Millis(0),
     TarvikProcess::Input::DetachedConsole},
    {"Stk500VerifyFailsOnTheFirstPage",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->corruptReadBackAt(0);
     },
     AnnounceAfterText,
     1,
     "ERROR: Verify failed at 0x0000\n",
     kScripted},
    {"Stk500VerifyFailsOnTheLastByte",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->corruptReadBackAt(299);
     },
     AnnounceAfterText,
     1,
     "ERROR: Verify failed at 0x0100\n",
     kScripted},
    {"Stk500UnknownSignature",
     {},
     [](Scene& s) {
         s.startStk500({0x1E, 0x55, 0x55});
     },
     AnnounceAfterText,
     1,
     "ERROR: Unknown device signature: 1e 55 55\n",
     kScripted},
    {"Stk500ImageTooBig",
     {},
     [](Scene& s)
     {
         s.runs = {{0x3F00, ProgramBytes(512)}};
         s.startStk500();
     },
     AnnounceAfterText,
     1,
     "does not fit in the 16384 bytes of flash of the ATMega168",
     kScripted},
    {"Stk500FramingError",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->replaceInSyncAt(8, 0x55); // the first page write
     },
     AnnounceAfterText,
     1,
     "ERROR: InSync: unexpected character received: 0x55\n",
     kScripted,
     Millis(0),
     TarvikProcess::Input::DevNull,
     nullptr,
     // The run ends at once: the line is not switched to anything.
     "Switching to logging mode"},
    {"MegaLoadImageTooBig",
     {"-m"},
     [](Scene& s)
     {
         s.runs = {{0x3C00, ProgramBytes(128)}}; // the 1 KiB boot section
         s.startMegaLoad();
     },
     PromptAfterText,
     1,
     "is too big to fit\n",
     kScripted},
    {"MegaLoadRetryLimit",
     {"-m"},
     [](Scene& s)
     {
         s.startMegaLoad();
         s.megaLoad->refuseNextPages(100);
     },
     PromptAfterText,
     1,
     "ERROR: *** Error *** - Retrying\n",
     kScripted,
     Millis(0),
     TarvikProcess::Input::DevNull,
     "Retrying\n"},
    // A bootloader that keeps prompting but never takes the answer has not answered: the
    // wait for the bootloader goes on, and --wait ends it.
    {"MegaLoadPromptingForEver",
     {"-m", "--wait=1"},
     nullptr,
     [](Scene& s)
     {
         s.waitForReader();
         s.background = std::thread(
             [&s]
             {
                 while (!s.stopBackground)
                 {
                     s.line.write(BytesOf(">"));
                     std::this_thread::sleep_for(Millis(50));
                 }
             });
     },
     1,
     "ERROR: No bootloader answered within 1.0 s: waited for the bootloader's device "
     "description (it only prompted again)",
     Millis(2500),
     Millis(900)},
    // An announcing bootloader that starts the application by a jump sends no second 0x00:
    // the verified download is a success all the same, whether the application talks or not.
    {"Stk500RestartWithoutAnnouncement",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->setRestartBytes({});
     },
     AnnounceAfterText,
     0,
     kStk500Log,
     kScripted},
    {"Stk500RestartIntoATalkingApplication",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->setRestartBytes(BytesOf("hi"));
     },
     AnnounceAfterText,
     0,
     "\n\nStarting...\n\nWrote 300 bytes and verified them in ",
     kScripted},
    {"MegaLoadFramingError",
     {"-m"},
     [](Scene& s)
     {
         s.startMegaLoad();
         s.megaLoad->answerPageWith(1, 'x');
     },
     PromptAfterText,
     1,
     "ERROR: Unexpected character received: 0x78 while waiting for Ack/Nak\n",
     kScripted},
    {"Stk500NoBootloader",
     {"--wait=1"},
     nullptr,
     nullptr,
     1,
     "ERROR: No bootloader answered within 1.0 s: waited for the bootloader's 0x00 "
     "announcement. Stock bootloaders (optiboot, ATmegaBOOT: Uno, Nano, Mega) do not announce "
     "themselves: give --reset.",
     Millis(2500),
     Millis(900)},
    {"MegaLoadNoBootloader",
     {"-m", "--wait=1"},
     nullptr,
     nullptr,
     1,
     "ERROR: No bootloader answered within 1.0 s: waited for the bootloader's '>' prompt",
     Millis(2500),
     Millis(900)},
    // STK500 named: without it the rate given is searched for STK500 and STK500v2.
    {"ResetNoBootloader",
     {"-s", "--reset", "--wait=1"},
     nullptr,
     nullptr,
     1,
     "ERROR: No bootloader answered the synchronisation request",
     Millis(2500),
     Millis(900)},
    {"Stk500StopsAnsweringMidDownload",
     {"--stall=1"},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->setSilentFrom(10); // the second page write
     },
     [](Scene& s) { SilentAfterCommands(s, 10); },
     1,
     "ERROR: The target stopped answering: nothing for 1.0 s while waiting for the answer to "
     "a page write\n",
     Millis(2500),
     Millis(900)},
    {"MegaLoadStopsAnsweringMidDownload",
     {"-m", "--stall=1"},
     [](Scene& s)
     {
         s.startMegaLoad();
         s.megaLoad->silenceFromPage(2);
     },
     MegaLoadSilentFromPage2,
     1,
     "ERROR: The target stopped answering: nothing for 1.0 s while waiting for the answer to "
     "a page ('!' or '@')\n",
     Millis(2500),
     Millis(900)},
    {"PortLostMidDownload",
     {},
     [](Scene& s)
     {
         s.startStk500();
         s.stk500->setSilentFrom(10);
     },
     [](Scene& s)
     {
         SilentAfterCommands(s, 10);
         s.stk500.reset();
         s.line.closeMaster();
     },
     1,
     "ERROR: Lost the serial port: the device has gone away\n",
     // Well inside the stall limit: the loss itself ends the run.
     Millis(1500)},
    {"ExitWithoutAFileOpensNothing",
     {},
     [](Scene& s)
     {
         s.withFile = false;
         s.port = s.dir.path() + "/no-such-port";
     },
     nullptr,
     1,
     "--exit needs a program file to download\n",
     Millis(1000),
     Millis(0),
     TarvikProcess::Input::DevNull,
     nullptr,
     "serial port"},
    // A file that holds nothing to download is refused before the port is opened (this port
    // does not exist: opening it would have been reported).
    {"FileWithoutDataRefusedBeforeThePort",
     {"--reset"},
     [](Scene& s)
     {
         s.file = s.dir.file("empty.hex", ":00000001FF\n");
         s.port = s.dir.path() + "/no-such-port";
     },
     nullptr,
     1,
     "empty.hex' holds no data to download",
     Millis(1000),
     Millis(0),
     TarvikProcess::Input::DevNull,
     nullptr,
     "serial port"},
    {"ExitWithWatchIsRefused",
     {"--watch"},
     [](Scene& s) { s.port = s.dir.path() + "/no-such-port"; },
     nullptr,
     1,
     "--watch and --exit cannot be used together",
     Millis(1000),
     Millis(0),
     TarvikProcess::Input::DevNull,
     nullptr,
     "serial port"},
};

class ExitStatus : public ::testing::TestWithParam<Way>
{
};

} // namespace

TEST_P(ExitStatus, EndsWithTheDownloadsResultInTime)
{
    const Way& way = GetParam();
    Scene s;
    if (way.arrange)
    {
        ASSERT_NO_FATAL_FAILURE(way.arrange(s));
    }
    std::vector<std::string> args = {"--exit"};
    args.insert(args.end(), way.options.begin(), way.options.end());
    args.insert(args.end(), {"-p", s.port, "-b", s.baud});
    if (s.withFile)
    {
        args.push_back(s.file.empty() ? s.dir.file("app.hex", IntelHex(s.runs)) : s.file);
    }
    s.from = Clock::now();
    s.tarvik = std::make_unique<TarvikProcess>(args, way.input);
    if (way.drive)
    {
        ASSERT_NO_FATAL_FAILURE(way.drive(s));
    }
    // Waits past the bound, so that an overrun is measured rather than cut short.
    ExitInfo exit = s.tarvik->wait(way.within + Millis(5000));
    auto took = std::chrono::duration_cast<Millis>(Clock::now() - s.from);
    std::string out = s.tarvik->out();
    std::string err = s.tarvik->err();

    ASSERT_TRUE(exit.finished) << out << err;
    EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
    EXPECT_EQ(way.status, exit.code) << out << err;
    EXPECT_NE(std::string::npos, (out + err).find(way.says)) << out << err;
    EXPECT_LE(took, way.within);
    EXPECT_GE(took, way.notBefore);
    if (way.never != nullptr)
    {
        EXPECT_EQ(std::string::npos, (out + err).find(way.never)) << out << err;
    }
    if (way.notLast != nullptr)
    {
        std::string last = way.notLast;
        EXPECT_FALSE(out.size() >= last.size() &&
                     out.compare(out.size() - last.size(), last.size(), last) == 0)
            << "the run ended on its promise:\n"
            << out;
    }
    // The output is a pipe: with --exit the target's text comes without colour codes.
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << out;
    if (way.status != 0)
    {
        return;
    }
    // An STK500 download has no error to recover from (MegaLoad retries a refused page).
    EXPECT_EQ(std::string::npos, out.find("ERROR: ", out.find("Bootloader detected"))) << out;
    if (s.stk500)
    {
        EXPECT_EQ(s.image(16384), s.stk500->flash(0, 16384));
        EXPECT_FALSE(s.stk500->inProgrammingMode());
    }
    if (s.megaLoad)
    {
        // The execute code went out before the run ended.
        EXPECT_TRUE(s.megaLoad->waitForExecute(kReady));
        EXPECT_EQ(s.image(s.megaLoad->flashSize()), s.megaLoad->flash(0, s.megaLoad->flashSize()));
        EXPECT_EQ(0u, s.megaLoad->badCheckBytes());
    }
    if (s.board)
    {
        Bytes flash;
        ASSERT_TRUE(s.board->stop(flash).finished);
        EXPECT_EQ(s.image(s.boardKind->appFlashSize), flash);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitStatus, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

// A run whose output goes to a reader that stops reading (`| head -c 20`) still downloads to the
// end, and its exit status still tells the result.
TEST(ExitStatus, OutputClosedMidRunStillEndsWithTheResult)
{
    TempDir dir;
    Bytes program = ProgramBytes(3000);
    std::string file = dir.file("app.hex", IntelHex({{0, program}}));
    PtyPair line;
    Stk500Target target(line.master());
    std::string command = std::string("'") + TARVIK_BINARY + "' --exit -p '" + line.slavePath() +
                          "' -b 115200 '" + file +
                          "' | head -c 20 >/dev/null; exit ${PIPESTATUS[0]}";
    TarvikProcess shell({"-c", command}, TarvikProcess::Input::DevNull, "/bin/bash");
    // Once head has gone, the program's next writes meet a closed pipe.
    std::this_thread::sleep_for(Millis(200));
    target.announce();
    ExitInfo exit = shell.wait(Millis(10000));
    ASSERT_TRUE(exit.finished);
    EXPECT_TRUE(exit.exited && exit.code == 0) << shell.err();
    EXPECT_EQ(program, target.flash(0, program.size()));
    EXPECT_FALSE(target.inProgrammingMode());
}

// A run that fails ends on one line: the first reason, not a second one about the same wait.
TEST(ExitStatus, ASilentLineGivesOneErrorLine)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, ProgramBytes(300)}}));
    PtyPair line;
    TarvikProcess tarvik(
        {"--reset", "--exit", "--wait=2", "-p", line.slavePath(), "-b", "115200", file},
        TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(6000));
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    std::string out = tarvik.out();
    size_t first = out.find("ERROR");
    ASSERT_NE(std::string::npos, first) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR", first + 1)) << out;
    EXPECT_EQ(std::string::npos, out.find("Switching to logging mode")) << out;
}
