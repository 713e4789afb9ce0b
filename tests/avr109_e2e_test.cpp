// The ATmega32u4 boards through the built program on the simulated Leonardo: the 1200-baud
// touch, the bootloader's port that comes up under the same name or another one, AVR109 in
// Caterina's dialect, and the application's port that comes back, after which the run goes on
// as the terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef LEONARDO_BOARD_BINARY

namespace
{

const Millis kWait(30000);

struct LeonardoCase
{
    const char* name;
    size_t programBytes;
    bool bootloaderElsewhere;
    int busyMs;
    int enumerateMs;                  // how long the bootloader's port takes to come up on the bus
    std::vector<std::string> options; // the protocol's, if any: without, the search finds it
};

void PrintTo(const LeonardoCase& c, std::ostream* out)
{
    *out << c.name;
}

class Leonardo : public ::testing::TestWithParam<LeonardoCase>
{
};

// A board that runs an application of its own, so that the touch can reset it.
LeonardoOptions WithApplication(const TempDir& dir, bool bootloaderElsewhere, int busyMs,
                                int enumerateMs = 300)
{
    Bytes old = ProgramBytes(1024, 0x11);
    LeonardoOptions options;
    options.loadFlash = dir.file("old.bin", std::string(old.begin(), old.end()));
    options.bootloaderElsewhere = bootloaderElsewhere;
    options.busyMs = busyMs;
    options.enumerateMs = enumerateMs;
    return options;
}

Bytes Erased(const Bytes& program, size_t size)
{
    Bytes flash = program;
    flash.resize(size, 0xFF);
    return flash;
}

const size_t kApplicationFlash = 0x7000;

} // namespace

// --reset: the touch, the download, and the new application's own output on the port that came
// back, in the same run, with keys typed meanwhile reaching it.
TEST_P(Leonardo, ProgramsItAndTheNewApplicationAnswersOnTheSamePort)
{
    const LeonardoCase& c = GetParam();
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY,
                        WithApplication(dir, c.bootloaderElsewhere, c.busyMs, c.enumerateMs));
    ASSERT_TRUE(board.waitReady());
    Bytes program = ProgramBytes(c.programBytes, 0x5C);
    std::string file = dir.file("app.hex", IntelHex(0, program));

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--reset", "-p", board.appLink(), file});
    TarvikProcess tarvik(args);
    ASSERT_TRUE(tarvik.waitForOutput("Programming - #", kWait)) << tarvik.out() << tarvik.err();
    tarvik.typeKeys("key");
    std::string proof = LeonardoProofLine(Erased(program, kApplicationFlash));
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...\n\n", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("The port '" + board.appLink() + "' is back\n", &at, kWait))
        << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputAfter(Green(proof), &at, kWait)) << tarvik.out();
    // The application echoes what it receives: the keys typed during the download reach it.
    EXPECT_TRUE(tarvik.waitForOutput(Green("key"), kWait)) << tarvik.out();

    std::string out = tarvik.out();
    EXPECT_EQ(Occurrences(out, "Bootloader detected\n"), 1u) << out;
    EXPECT_TRUE(Contains(out, "Found: ATMega32U4\n\nProgramming - #")) << out;
    EXPECT_EQ(Contains(out, "The bootloader came up as " + board.bootloaderLink() + "\n"),
              c.bootloaderElsewhere)
        << out;
    EXPECT_FALSE(Contains(out, "ERROR")) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(DiscardedBytesLine(board.process().err()), kNothingDiscarded);
    EXPECT_EQ(Erased(program, kApplicationFlash), flash);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Leonardo,
    ::testing::Values(
        LeonardoCase{"twenty_kib_same_name", 20 * 1024, false, 0, 300, {"--avr109"}},
        LeonardoCase{"twenty_eight_kib_as_ttyACM1", 28 * 1024, true, 0, 300, {"--avr109"}},
        // udev or a modem manager holds the new port for a moment.
        LeonardoCase{"bootloader_port_busy_a_moment", 4 * 1024, true, 400, 300, {"--avr109"}},
        // No protocol and no rate: the serial protocols hear nothing, then the touch, after
        // which the bootloader takes a second to come up on the bus, as on a real board.
        LeonardoCase{"found_by_the_search", 4 * 1024, true, 0, 1000, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Under --exit the run ends with the bootloader's answer to the leave command.
TEST(LeonardoExit, EndsOnceTheBootloaderHasLeft)
{
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, true, 0));
    ASSERT_TRUE(board.waitReady());
    Bytes program = ProgramBytes(8 * 1024, 0x3A);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "-p", board.appLink(), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    EXPECT_TRUE(Contains(tarvik.out(), "Starting...\n\nWrote 8,192 bytes and verified them"))
        << tarvik.out();
    // It did not wait for the application's port.
    EXPECT_FALSE(Contains(tarvik.out(), "is back")) << tarvik.out();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(Erased(program, kApplicationFlash), flash);
}

// A bootloader's port that another program keeps, or one that never comes up, ends the run
// within --wait with one line that says which, and names the program that holds the port.
struct UnreachedCase
{
    const char* name;
    int busyMs;
    int enumerateMs;
    std::string message; // BOOTLOADER and APP stand for the board's links
    std::string holder;  // the program named as the port's holder, if any
};

void PrintTo(const UnreachedCase& c, std::ostream* out)
{
    *out << c.name;
}

class LeonardoUnreached : public ::testing::TestWithParam<UnreachedCase>
{
};

TEST_P(LeonardoUnreached, EndsWithinTheWaitWithOneLine)
{
    const UnreachedCase& c = GetParam();
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, true, c.busyMs, c.enumerateMs));
    ASSERT_TRUE(board.waitReady());
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(1024, 0x21)));
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "--wait=2", "-p", board.appLink(), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(8000));
    ASSERT_TRUE(exit.finished) << tarvik.out();
    EXPECT_EQ(1, exit.code) << tarvik.out();
    std::string message = c.message;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"BOOTLOADER", board.bootloaderLink()},
          {"APP", board.appLink()}})
    {
        size_t at = message.find(from);
        if (at != std::string::npos)
        {
            message.replace(at, from.size(), to);
        }
    }
    EXPECT_TRUE(Contains(tarvik.out(), "ERROR: " + message)) << tarvik.out();
    EXPECT_EQ(1u, Occurrences(tarvik.out(), "ERROR")) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), c.holder)) << tarvik.out();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, LeonardoUnreached,
    ::testing::Values(
        UnreachedCase{"held_by_another_program", 6000, 300,
                      "The bootloader's port 'BOOTLOADER' could not be opened within 2.0 s after "
                      "the 1200-baud touch: it is in use by ",
                      " (port-probe)\n"},
        UnreachedCase{"never_comes_up", 0, 6000,
                      "No bootloader's port came up within 2.0 s after the 1200-baud touch of "
                      "'APP'",
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that is a session of its own (started by a service manager, or through setsid) with a
// terminal for its keys: the port must not become its controlling terminal, which the touch
// would then refuse, and whose hang-up as the board leaves the bus would end the run.
TEST(LeonardoSession, ARunWithoutAControllingTerminalFollowsTheBoard)
{
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, false, 0));
    ASSERT_TRUE(board.waitReady());
    Bytes program = ProgramBytes(2 * 1024, 0x4D);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--reset", "-p", board.appLink(), file},
                         TarvikProcess::Input::DetachedConsole);
    size_t at = 0;
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("The port '" + board.appLink() + "' is back\n", &at, kWait))
        << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputAfter(
        Green(LeonardoProofLine(Erased(program, kApplicationFlash))), &at, kWait))
        << tarvik.out();
    EXPECT_FALSE(Contains(tarvik.out(), "ERROR")) << tarvik.out();
    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(kWait).finished);
}

// --read through Caterina saves the flash below its section, and the backup downloads again
// with --skip-same, which reads each page first and finds every one equal.
TEST(LeonardoBackup, ReadsTheFlashAndTheBackupFindsItsPagesEqual)
{
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, true, 0));
    ASSERT_TRUE(board.waitReady());
    std::string backup = dir.path() + "/backup.hex";
    {
        TarvikProcess tarvik(
            {"--avr109", "--reset", "--exit", "--read=" + backup, "-p", board.appLink()},
            TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(kWait);
        ASSERT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
        EXPECT_TRUE(Contains(tarvik.out(), "Read 28,672 bytes of flash in ")) << tarvik.out();
    }
    // The run ended with the leave; the application's port comes back a moment later.
    ASSERT_TRUE(WaitForLink(board.appLink(), kWait));
    TarvikProcess tarvik(
        {"--avr109", "--reset", "--exit", "--skip-same", "-p", board.appLink(), backup},
        TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    ASSERT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    EXPECT_TRUE(Contains(tarvik.out(), "Wrote 0 of 1,024 bytes (the other pages held them "
                                       "already) and verified all of them"))
        << tarvik.out();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(Erased(ProgramBytes(1024, 0x11), kApplicationFlash), flash);
}

// A backup that cannot be saved once the flash is read (its folder went away meanwhile) fails
// the download with that error, and the run still goes on as the terminal on the application's
// port when it comes back.
TEST(LeonardoBackup, ASaveThatFailsStillFollowsTheApplicationsPort)
{
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, false, 0));
    ASSERT_TRUE(board.waitReady());
    std::string folder = dir.path() + "/usb";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string backup = folder + "/backup.hex";
    TarvikProcess tarvik({"--avr109", "--reset", "--read=" + backup, "-p", board.appLink()});
    // The line is open: the touch, the bootloader's coming up and the read are still ahead.
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started", kWait)) << tarvik.out();
    std::filesystem::remove_all(folder);

    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("ERROR: Cannot write '" + backup + "'", &at, kWait))
        << tarvik.out();
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("The port '" + board.appLink() + "' is back\n", &at, kWait))
        << tarvik.out();
    std::string proof = LeonardoProofLine(Erased(ProgramBytes(1024, 0x11), kApplicationFlash));
    EXPECT_TRUE(tarvik.waitForOutputAfter(Green(proof), &at, kWait)) << tarvik.out();
    EXPECT_FALSE(Contains(tarvik.out(), "saved them")) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

// Without --reset the port given is the bootloader's already (its reset button pressed).
TEST(LeonardoExit, TheBootloadersOwnPortWithoutTheTouch)
{
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, WithApplication(dir, false, 0));
    ASSERT_TRUE(board.waitReady());
    std::string before = LinkTarget(board.appLink());
    board.pressReset();
    ASSERT_TRUE(WaitForLinkGone(board.appLink(), Millis(3000)) ||
                LinkTarget(board.appLink()) != before);
    ASSERT_TRUE(WaitForLink(board.bootloaderLink(), Millis(3000)));
    Bytes program = ProgramBytes(2 * 1024, 0x4B);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--exit", "-p", board.bootloaderLink(), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(Erased(program, kApplicationFlash), flash);
}

// A port whose board never leaves the bus after the touch is no 32u4 board: one line says so,
// soon.
TEST(LeonardoExit, APortThatStaysIsNoBoardOfThatKind)
{
    PtyPair line;
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(256)));
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "-p", line.slavePath(), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(5000));
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), "did not go away after the 1200-baud touch"))
        << tarvik.out();
}

#endif
