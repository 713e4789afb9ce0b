// A 32u4 download that fails once Caterina has answered, on the simulated Leonardo whose faults
// are staged on demand (--fault): the file refused, the bootloader fallen silent, a bad answer, a
// page that does not take its write (the verify fails), the bootloader's port lost. Each time
// the run tells the bootloader to leave (or lets it time out), follows the application's port
// back and goes on as it would: the terminal shows the sketch, --watch downloads the next good
// version, --exit ends with status 1. A new version written during a download, or while the
// board is between its ports, waits for the download's end and is downloaded once. The
// bootloader's answer to 'S' must be a 32u4 bootloader's name, and a program that holds its port
// is named.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef LEONARDO_BOARD_BINARY

namespace
{

const Millis kWait(30000);
const size_t kApplicationFlash = 0x7000;

Bytes Erased(const Bytes& program)
{
    Bytes flash = program;
    flash.resize(kApplicationFlash, 0xFF);
    return flash;
}

// The sketch's line for the flash that holds `program`.
std::string ProofOf(const Bytes& program)
{
    return Green(LeonardoProofLine(Erased(program)));
}

const Bytes kOld = ProgramBytes(1024, 0x11);

// A board that runs a sketch of its own (so that the touch resets it), whose bootloader comes up
// as ttyACM1 beside it.
LeonardoOptions BoardWithSketch(const TempDir& dir, const std::string& fault, int timeoutMs = 0)
{
    LeonardoOptions options;
    options.loadFlash = dir.file("old.bin", std::string(kOld.begin(), kOld.end()));
    options.bootloaderElsewhere = true;
    options.fault = fault;
    options.timeoutMs = timeoutMs;
    return options;
}

void RenameOnto(const std::string& file, const std::string& contents)
{
    std::string fresh = file + ".new";
    std::ofstream(fresh, std::ios::binary) << contents;
    ASSERT_EQ(0, std::rename(fresh.c_str(), file.c_str()));
}

// A program that reaches into Caterina's 4 KiB at 0x7000.
std::string IntoTheBootloader()
{
    return IntelHex(0x6F80, ProgramBytes(256, 0x3C));
}

struct FailureCase
{
    const char* name;
    const char* fault;   // --fault; empty: the file is refused
    const char* message; // what the one error line says, in part
    bool reconnect;
    bool leavesAtOnce; // the bootloader took the leave command: its sketch is back at once
    // With --reconnect, the download the lost port cut off starts again once the board is back.
    bool downloadsAgain;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

const FailureCase kFailures[] = {
    {"Refused", "", "inside the top 4096 bytes of the ATMega32U4's flash", true, true, false},
    {"Silent", "silent:3", "AVR109: no answer to 'B' within 2.0 s", false, false, false},
    {"BadAnswer", "bad-answer:3", "AVR109: the answer to 'B' is 3f, expected 0d", true, true,
     false},
    {"VerifyFails", "stuck-page:3", "Verify failed at 0x0100", false, true, false},
    {"PortLost", "reset:3", "The download was cut off: the port went away", true, false, true},
};

std::string FirstVersion(const FailureCase& c)
{
    return *c.fault == '\0' ? IntoTheBootloader() : IntelHex(0, ProgramBytes(4096, 0x2E));
}

class FailureUnderWatch : public ::testing::TestWithParam<FailureCase>
{
};

// --watch: the failure's line, the sketch back on the port named, then the next good version
// downloads; with --reconnect too, although the bootloader came up under another name.
TEST_P(FailureUnderWatch, ComesBackToTheSketchAndDownloadsTheNextVersion)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    // Short, so that the silent bootloader leaves soon.
    LeonardoBoard board(LEONARDO_BOARD_BINARY, BoardWithSketch(dir, c.fault, 2500));
    ASSERT_TRUE(board.waitReady());
    std::string file = dir.file("app.hex", FirstVersion(c));
    std::vector<std::string> args = {"--avr109", "--reset", "--watch", "-p", board.appLink(), file};
    if (c.reconnect)
        args.insert(args.begin(), "--reconnect");
    TarvikProcess tarvik(args);

    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter(c.message, &at, kWait)) << tarvik.out();
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("Waiting for the next change of '" + file + "'", &at, kWait))
        << tarvik.out();
    std::string back = "The port '" + board.appLink() + "' is back\n";
    ASSERT_TRUE(tarvik.waitForOutputAfter(back, &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(Green("Leonardo app: "), &at, kWait)) << tarvik.out();

    // Over every page the first version may have left.
    Bytes next = ProgramBytes(5 * 1024, 0x77);
    RenameOnto(file, IntelHex(0, next));
    ASSERT_TRUE(tarvik.waitForOutputAfter("a new download begins", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(back, &at, kWait)) << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputAfter(ProofOf(next), &at, kWait)) << tarvik.out();

    std::string out = tarvik.out();
    EXPECT_EQ(Occurrences(out, "ERROR"), 1u) << out;
    EXPECT_FALSE(Contains(out, "has gone")) << out;
    EXPECT_EQ(Occurrences(out, "Starting..."), c.downloadsAgain ? 2u : 1u) << out;
    // No tree of sysfs files: the ports are taken by their names, which the run says once.
    EXPECT_EQ(Occurrences(out, "is taken by its name alone"), 1u) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_TRUE(flash == Erased(next));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureUnderWatch, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

class FailureUnderExit : public ::testing::TestWithParam<FailureCase>
{
};

// --exit: status 1 after the one line, at once; a bootloader that still listened was told to
// leave, so its sketch is back long before Caterina's own 8 s would have run out.
TEST_P(FailureUnderExit, EndsWithStatusOneAndTheBootloaderLeaves)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, BoardWithSketch(dir, c.fault));
    ASSERT_TRUE(board.waitReady());
    std::string file = dir.file("app.hex", FirstVersion(c));
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "-p", board.appLink(), file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(8000));
    ASSERT_TRUE(exit.finished) << tarvik.out();
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), c.message)) << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
    if (c.leavesAtOnce)
    {
        EXPECT_TRUE(WaitForLinkGone(board.bootloaderLink(), Millis(2000)));
        EXPECT_TRUE(WaitForLink(board.appLink(), Millis(3000)));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailureUnderExit, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a new version during a download ------------------------------------------------------

struct NewVersionCase
{
    const char* name;
    const char* fault; // the download under way fails so
    int when;          // 0: once the touch has sent the board off the bus; 1: once pages are
                       // written; 2: once the bootloader has been told to leave
};

void PrintTo(const NewVersionCase& c, std::ostream* out)
{
    *out << c.name;
}

class NewVersion : public ::testing::TestWithParam<NewVersionCase>
{
};

// Two new versions written while a download is under way (the board between its ports, the
// pages going out, the sketch's port coming back): the download ends, good or bad, and the newest
// version is then downloaded once, with a touch of the sketch's port once it is back.
TEST_P(NewVersion, WaitsForTheDownloadAndTheNewestIsDownloadedOnce)
{
    const NewVersionCase& c = GetParam();
    TempDir dir;
    LeonardoOptions options = BoardWithSketch(dir, c.fault);
    options.enumerateMs = 300;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady());
    Bytes first = ProgramBytes(4 * 1024, 0x41);
    std::string file = dir.file("app.hex", IntelHex(0, first));
    TarvikProcess tarvik({"--avr109", "--reset", "--watch", "-p", board.appLink(), file});

    if (c.when == 0)
        ASSERT_TRUE(WaitForLinkGone(board.appLink(), kWait)) << tarvik.out();
    else
        ASSERT_TRUE(tarvik.waitForOutput(c.when == 1 ? "Programming - #" : "Starting...", kWait))
            << tarvik.out();
    // Over every page the first version may have left.
    Bytes newest = ProgramBytes(6 * 1024, 0x53);
    RenameOnto(file, IntelHex(0, ProgramBytes(2 * 1024, 0x52)));
    RenameOnto(file, IntelHex(0, newest));

    size_t at = 0;
    std::string back = "The port '" + board.appLink() + "' is back\n";
    ASSERT_TRUE(tarvik.waitForOutputAfter(back, &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter("a new download begins", &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(back, &at, kWait)) << tarvik.out();
    ASSERT_TRUE(tarvik.waitForOutputAfter(ProofOf(newest), &at, kWait)) << tarvik.out();
    // No third download follows.
    EXPECT_FALSE(tarvik.waitForOutputAfter("a new download begins", &at, Millis(1000)));

    std::string out = tarvik.out();
    EXPECT_EQ(Occurrences(out, "a new download begins"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "ERROR"), *c.fault == '\0' ? 0u : 1u) << out;
    EXPECT_FALSE(Contains(out, "touch of")) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_TRUE(flash == Erased(newest));
}

INSTANTIATE_TEST_SUITE_P(Moments, NewVersion,
                         ::testing::Values(NewVersionCase{"BetweenItsPorts", "", 0},
                                           NewVersionCase{"AsPagesGoOut", "", 1},
                                           NewVersionCase{"AsTheSketchComesBack", "", 2},
                                           NewVersionCase{"ADownloadThatFails", "bad-answer:20",
                                                          1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the bootloader's answers and its port's holders ----------------------------------------

// A modem manager's probe takes the bootloader's port for itself past Caterina's 8 s. A user's
// open is refused until then: the run names the probe before the sketch's port can come back,
// and never takes the sketch for the bootloader. Root gets past the probe's hold, is told that
// the probe has the port open too, and downloads.
TEST(LeonardoHolder, AProbeThatKeepsTheBootloadersPortIsNamed)
{
    TempDir dir;
    LeonardoOptions options = BoardWithSketch(dir, "");
    options.probeMs = 9000;
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady());
    Bytes program = ProgramBytes(2048, 0x64);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--reset", "-p", board.appLink(), file});

    size_t at = 0;
    bool root = geteuid() == 0;
    if (root)
    {
        EXPECT_TRUE(tarvik.waitForError("modem-probe (pid ", kWait)) << tarvik.err();
    }
    else
    {
        ASSERT_TRUE(tarvik.waitForOutputAfter("ERROR: The bootloader's port '" +
                                                  board.bootloaderLink() +
                                                  "' could not be opened within 7.5 s after the "
                                                  "1200-baud touch: it is in use by ",
                                              &at, kWait))
            << tarvik.out();
        EXPECT_TRUE(tarvik.waitForOutputAfter(" (modem-probe)\n", &at, kWait)) << tarvik.out();
    }
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("The port '" + board.appLink() + "' is back\n", &at, kWait))
        << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputAfter(root ? ProofOf(program) : ProofOf(kOld), &at, kWait))
        << tarvik.out();
    EXPECT_EQ(Contains(tarvik.out(), "Bootloader detected"), root) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

struct AnswerCase
{
    const char* name;
    std::string answer; // to 'S'
    std::string shown;  // as the error line shows it
};

void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class IdentifierAnswer : public ::testing::TestWithParam<AnswerCase>
{
};

// Seven bytes that are no 32u4 bootloader's name are no bootloader: one line, status 1, and
// nothing more is sent to the port.
TEST_P(IdentifierAnswer, ThatNamesNoKnownBootloaderEndsTheDownload)
{
    const AnswerCase& c = GetParam();
    PtyPair line;
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(256)));
    TarvikProcess tarvik({"--avr109", "--exit", "-p", line.slavePath(), file},
                         TarvikProcess::Input::DevNull);
    ASSERT_EQ(line.readExactly(1, kWait), BytesOf("S"));
    line.write(c.answer);
    ExitInfo exit = tarvik.wait(Millis(5000));
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), "ERROR: No AVR109 bootloader answered on '" +
                                           line.slavePath() + "': the answer to 'S' is " + c.shown +
                                           ", which is no 32u4 bootloader's name known here "
                                           "(CATERIN, LUFACDC)\n"))
        << tarvik.out();
    EXPECT_EQ(Occurrences(tarvik.out(), "ERROR"), 1u) << tarvik.out();
    EXPECT_TRUE(line.readUntilQuiet(Millis(100), Millis(300)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IdentifierAnswer,
    ::testing::Values(AnswerCase{"ASketchsText", "Leonardo app: 1024", "\"Leonard\""},
                      AnswerCase{"ControlBytes", "\x1b]0;x\a\r\n", "1b 5d 30 3b 78 07 0d"},
                      AnswerCase{"CaterinaCutShort", std::string("CATERI\0", 7),
                                 "43 41 54 45 52 49 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// LUFA's CDC bootloader is one of them; a download that fails once it has answered (a chip of
// no known signature) tells it to leave.
TEST(IdentifierAnswer, LufasBootloaderAnswersAndIsToldToLeaveAfterAFailure)
{
    PtyPair line;
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(256)));
    TarvikProcess tarvik({"--avr109", "--exit", "-p", line.slavePath(), file},
                         TarvikProcess::Input::DevNull);
    const std::pair<const char*, std::string> exchange[] = {
        {"S", "LUFACDC"}, {"s", "\x01\x02\x03"}, {"b", std::string("Y\x00\x80", 3)}, {"a", "Y"}};
    for (const auto& [command, answer] : exchange)
    {
        ASSERT_EQ(line.readExactly(1, kWait), BytesOf(command)) << tarvik.out();
        line.write(answer);
    }
    EXPECT_EQ(line.readExactly(1, kWait), BytesOf("E")) << tarvik.out();
    ExitInfo exit = tarvik.wait(Millis(5000));
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
    EXPECT_TRUE(Contains(tarvik.out(), "Bootloader detected\n")) << tarvik.out();
}

} // namespace

#endif
