// The built program from the outside: options, usage, start-up, the console pump, the
// terminal display of target text and packets, and the console put back on every way out.
#include <cctype>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <thread>
#include <sys/resource.h>
#include <termios.h>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

namespace
{

const Millis kWait(5000);

const std::string kUsage = "Usage: Tarvik <option(s)> <file>\n"
                           "  Download a program via serial/i2c\n"
                           "\n"
                           "  -b, --baud=baud   Set the baudrate used\n"
                           "  -h, --help        Display this message\n"
                           "  -m, --megaload    Use megaload 2.3 protocol\n"
                           "  -s, --stk500      Use stk500 bootloader protocol (default)\n"
                           "  -v, --verbose     Turn on verbose messages\n";

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

tcflag_t ConsoleLocalFlags(PtyPair& console)
{
    termios tio;
    EXPECT_EQ(0, tcgetattr(console.slave(), &tio));
    return tio.c_lflag;
}

// A running program on a serial pseudo-terminal, started and past its start-up line.
struct Session
{
    explicit Session(std::vector<std::string> extra = {},
                     TarvikProcess::Input input = TarvikProcess::Input::Console)
    {
        std::vector<std::string> args = {"-p", line.slavePath(), "-b", "115200"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<TarvikProcess>(args, input);
        EXPECT_TRUE(process->waitForOutput("ReaderThread started\n", kWait)) << process->out();
    }

    PtyPair line;
    std::unique_ptr<TarvikProcess> process;
};

} // namespace

struct RefusedCommandLine
{
    const char* name;
    std::vector<std::string> args;
    std::string stderrStart; // what comes before the usage text, if anything is checked
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const RefusedCommandLine& c, std::ostream* os)
{
    *os << c.name;
}

class UsageTest : public ::testing::TestWithParam<RefusedCommandLine>
{
};

TEST_P(UsageTest, PrintsUsageAndEndsBeforeOpeningAnything)
{
    RunResult run = RunTarvik(GetParam().args);
    ASSERT_TRUE(run.exit.finished);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(1, run.exit.code);
    EXPECT_TRUE(EndsWith(run.err, kUsage)) << run.err;
    // The option parser's own complaint comes first, after the program's path.
    EXPECT_NE(std::string::npos, run.err.find(GetParam().stderrStart)) << run.err;
    EXPECT_EQ("", run.out);
}

INSTANTIATE_TEST_SUITE_P(
    RefusedOptions, UsageTest,
    ::testing::Values(
        RefusedCommandLine{"Help", {"-h"}, kUsage},
        RefusedCommandLine{"LongHelp", {"--help"}, kUsage},
        // -g is the long option's value, not a short option of its own.
        RefusedCommandLine{"DongleHasNoShortForm", {"-g"}, ": invalid option -- 'g'\n"},
        RefusedCommandLine{"Unknown", {"-x"}, ": invalid option -- 'x'\n"},
        RefusedCommandLine{"RateMissing", {"-b"}, ": option requires an argument -- 'b'\n"},
        RefusedCommandLine{
            "UnknownLong", {"--nope", "-p", "/dev/null"}, ": unrecognized option '--nope'\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, RefusesTwoDownloadFiles)
{
    RunResult run = RunTarvik({"-p", "/dev/null", "a.hex", "b.hex"});
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ("Only one download file supported\n", run.err);
    EXPECT_EQ("", run.out);
}

struct RefusedRate
{
    const char* name;
    const char* text;
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const RefusedRate& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedRateTest : public ::testing::TestWithParam<RefusedRate>
{
};

TEST_P(RefusedRateTest, IsRefusedWithoutOpeningThePort)
{
    PtyPair line;
    RunResult run = RunTarvik({"-p", line.slavePath(), "-b", GetParam().text});
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ(std::string("Unrecognized baud rate: '") + GetParam().text + "'\n", run.err);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RefusedRateTest,
    ::testing::Values(RefusedRate{"Unknown", "100"},
                      // 2^32 + 38400 and its negative counterpart: not 38400 wrapped round.
                      RefusedRate{"WrapsOntoAKnownRate", "4295005696"},
                      RefusedRate{"NegativeWrapsOntoAKnownRate", "-4294928896"},
                      RefusedRate{"BeyondTheParse", "99999999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// The version on standard output, and the run ends there: no port is opened, whatever the
// other options say.
TEST(CommandLine, VersionIsPrintedAndTheRunEnds)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {"--version"},
        {"-v", "-p", "/dev/no-such-port", "--version", "app.hex"},
    };
    for (const std::vector<std::string>& args : commandLines)
    {
        RunResult run = RunTarvik(args);
        ASSERT_TRUE(run.exit.finished);
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(0, run.exit.code);
        EXPECT_EQ("tarvik " TARVIK_PROJECT_VERSION "\n", run.out);
        EXPECT_EQ("", run.err);
    }
}

TEST(CommandLine, DefaultPortIsCom1UnderDev)
{
    RunResult run = RunTarvik({});
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ(0u, run.err.find("Unable to open serial port '/dev/com1': ")) << run.err;
}

TEST(CommandLine, ConsoleThatIsNotATerminalIsFoundAfterThePortOpened)
{
    PtyPair line;
    RunResult run = RunTarvik({"-v", "-p", line.slavePath()});
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ("Port: '" + line.slavePath() +
                  "' Baud: 38400\n"
                  "ERROR: Unable to retrieve terminal settings\n",
              run.out);
}

struct StartupCase
{
    const char* name;
    std::vector<std::string> options;
    std::string line;
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const StartupCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartupLineTest : public ::testing::TestWithParam<StartupCase>
{
};

TEST_P(StartupLineTest, ShowsTheChosenSwitches)
{
    Session session(GetParam().options);
    std::string out = session.process->out();
    EXPECT_NE(std::string::npos, out.find(GetParam().line)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, StartupLineTest,
    ::testing::Values(
        StartupCase{"NoOptions", {}, "Tarvik MegaLoad:0 Debug:0 Verbose:0\nReaderThread started\n"},
        StartupCase{"DebugVerbose", {"-d", "-v"}, "Tarvik MegaLoad:0 Debug:1 Verbose:1\n"},
        StartupCase{"MegaLoad", {"-m"}, "Tarvik MegaLoad:1 Debug:0 Verbose:0\n"},
        StartupCase{
            "StkDoesNotOverrideMegaLoad", {"-s", "-m"}, "Tarvik MegaLoad:1 Debug:0 Verbose:0\n"},
        StartupCase{"LongForms",
                    {"--megaload", "--stk500", "--debug"},
                    "Tarvik MegaLoad:1 Debug:1 Verbose:0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupLine, VerboseShowsPortAndRate)
{
    Session session({"-v", "--baud=57600"});
    EXPECT_NE(std::string::npos, session.process->out().find("Port: '" + session.line.slavePath() +
                                                             "' Baud: 57600\n"));
}

TEST(ConsolePump, EachKeyGoesToTheTargetAsOneByte)
{
    Session session;
    std::string before = session.process->out();
    session.process->typeKeys("r");
    EXPECT_EQ(Bytes{'r'}, session.line.readExactly(1, kWait));
    session.process->typeKeys("\x01\xff");
    EXPECT_EQ((Bytes{0x01, 0xff}), session.line.readExactly(2, kWait));
    EXPECT_EQ(Bytes{}, session.line.readUntilQuiet(Millis(100), Millis(100)));
    // Keys are neither echoed nor logged.
    EXPECT_EQ(before, session.process->out());
}

TEST(ConsolePump, EndOfConsoleInputEndsTheProgram)
{
    Session session({}, TarvikProcess::Input::DetachedConsole);
    session.process->console().closeSlave();
    session.process->console().closeMaster();
    ExitInfo exit = session.process->wait(kWait);
    EXPECT_TRUE(exit.finished);
    EXPECT_EQ(1, exit.code);
}

// An application's own '>' (a MegaLoad prompt) or 0x00 (an STK500 announcement) starts a
// download that no bootloader answers; keys typed then wait for it only for the stall time.
struct UnansweredStart
{
    const char* name;
    std::vector<std::string> options;
    Bytes startByte;
    Bytes request; // what tarvik sends the bootloader it believes in
};

void PrintTo(const UnansweredStart& c, std::ostream* out)
{
    *out << c.name;
}

class KeysAfterAnUnansweredStart : public ::testing::TestWithParam<UnansweredStart>
{
};

TEST_P(KeysAfterAnUnansweredStart, GoOutOnceTheStallTimeHasPassed)
{
    const UnansweredStart& c = GetParam();
    TempDir dir;
    std::vector<std::string> options = c.options;
    options.push_back("--stall=0.5");
    options.push_back(dir.file("app.hex", IntelHex(0, Bytes(256, 0x5A))));
    Session session(options);
    session.line.write(c.startByte);
    ASSERT_EQ(c.request, session.line.readExactly(c.request.size(), kWait));
    session.process->typeKeys("k");
    // Held first: the line stays quiet for most of the stall time.
    EXPECT_EQ(Bytes{}, session.line.readUntilQuiet(Millis(300), Millis(300)));
    // Let go once the stall time and the longest exchange's time (about 0.8 s) have passed.
    EXPECT_EQ(Bytes{'k'}, session.line.readExactly(1, Millis(2000)));
    session.process->typeKeys("j");
    EXPECT_EQ(Bytes{'j'}, session.line.readExactly(1, Millis(200)));
}

INSTANTIATE_TEST_SUITE_P(Prompts, KeysAfterAnUnansweredStart,
                         ::testing::Values(UnansweredStart{"MegaLoad", {"-m"}, {'>'}, {'<'}},
                                           UnansweredStart{"Stk500", {}, {0x00}, {0x30, 0x20}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Console, KeysAreDeliveredAloneWithoutEchoWhileRunning)
{
    Session session;
    tcflag_t flags = ConsoleLocalFlags(session.process->console());
    EXPECT_EQ(0u, flags & (ICANON | ECHO));
    EXPECT_NE(0u, flags & ISIG) << "the interrupt character must keep working";
}

struct EndingSignal
{
    const char* name;
    int signal;
    const char* key; // typed on the console to raise the signal; nullptr: sent to the program
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const EndingSignal& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleRestoreTest : public ::testing::TestWithParam<EndingSignal>
{
};

TEST_P(ConsoleRestoreTest, SettingsComeBackAndTheSignalStillEndsTheProgram)
{
    // The program leaves alone a signal that it was started with ignored (under nohup, say);
    // the harness puts these three back to their default for the child itself.
    int sig = GetParam().signal;
    bool resetForTheChild = sig == SIGINT || sig == SIGTERM || sig == SIGPIPE;
    if (!resetForTheChild && signal(sig, SIG_DFL) == SIG_IGN)
    {
        signal(sig, SIG_IGN);
        GTEST_SKIP() << "the test runs with signal " << sig << " ignored";
    }
    // The signals that dump core leave no core files behind.
    rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    Session session;
    PtyPair& console = session.process->console();
    tcflag_t before = ICANON | ECHO;
    ASSERT_EQ(0u, ConsoleLocalFlags(console) & before);

    if (GetParam().key != nullptr)
    {
        session.process->typeKeys(GetParam().key);
    }
    else
    {
        session.process->signal(GetParam().signal);
    }
    ExitInfo exit = session.process->wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(GetParam().signal, exit.signal);
    EXPECT_EQ(before, ConsoleLocalFlags(console) & before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ConsoleRestoreTest,
    ::testing::Values(
        EndingSignal{"InterruptKey", SIGINT, "\x03"}, EndingSignal{"Terminate", SIGTERM, nullptr},
        EndingSignal{"HangUp", SIGHUP, nullptr}, EndingSignal{"QuitKey", SIGQUIT, "\x1c"},
        EndingSignal{"BrokenPipe", SIGPIPE, nullptr}, EndingSignal{"User1", SIGUSR1, nullptr},
        EndingSignal{"User2", SIGUSR2, nullptr}, EndingSignal{"Alarm", SIGALRM, nullptr},
        EndingSignal{"VirtualAlarm", SIGVTALRM, nullptr}, EndingSignal{"Profile", SIGPROF, nullptr},
        EndingSignal{"CpuLimit", SIGXCPU, nullptr}, EndingSignal{"FileSizeLimit", SIGXFSZ, nullptr},
        EndingSignal{"Io", SIGIO, nullptr}, EndingSignal{"Power", SIGPWR, nullptr},
        EndingSignal{"StackFault", SIGSTKFLT, nullptr}, EndingSignal{"Abort", SIGABRT, nullptr},
        EndingSignal{"Trap", SIGTRAP, nullptr}, EndingSignal{"BadSystemCall", SIGSYS, nullptr},
        EndingSignal{"Segmentation", SIGSEGV, nullptr}, EndingSignal{"Bus", SIGBUS, nullptr},
        EndingSignal{"FloatingPoint", SIGFPE, nullptr}, EndingSignal{"Illegal", SIGILL, nullptr},
        EndingSignal{"FirstRealTime", SIGRTMIN, nullptr},
        EndingSignal{"LastRealTime", SIGRTMAX, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetText, IsShownInBrightGreenOneCharacterAtATime)
{
    Session session;
    session.line.write("hi\r\n");
    EXPECT_TRUE(session.process->waitForOutput(Green("hi\r\n"), kWait)) << session.process->out();
}

TEST(TargetText, DebugTracesEveryReceivedByte)
{
    Session session({"-d"});
    session.line.write(Bytes{0x41, 0x0d, 0x20, 0x7f, 0x80});
    EXPECT_TRUE(session.process->waitForOutput(
        "TVK-Rcvd: 0x41 'A'\n" + Green("A") + "TVK-Rcvd: 0x0d '.'\n" + Green("\r") +
            "TVK-Rcvd: 0x20 ' '\n" + Green(" ") + "TVK-Rcvd: 0x7f '.'\n" + Green("\x7f") +
            "TVK-Rcvd: 0x80 '.'\n" + Green("\x80"),
        kWait))
        << session.process->out();
}

TEST(TargetText, FramedPacketIsDecodedAndTextGoesOnAfterIt)
{
    Session session;
    session.line.write(Bytes{'a', 0x83, 0x03, 0x01, 0x02, 0x03, 0x72, 0x82, 'b'});
    EXPECT_TRUE(session.process->waitForOutput(Green("a") + "PKT: Rcvd ETX\n"
                                                            "PKT: Rcvd Len: 3\n"
                                                            "PKT: Rcvd Data: 0x01\n"
                                                            "PKT: Rcvd Data: 0x02\n"
                                                            "PKT: Rcvd Data: 0x03\n"
                                                            "PKT: Rcvd Crc: 0x72\n"
                                                            "PKT: Crc passed\n",
                                               kWait))
        << session.process->out();
    EXPECT_TRUE(session.process->waitForOutput("PKT: Rcvd STX\n" + Green("b"), kWait))
        << session.process->out();
}

TEST(SerialLine, ALostPortEndsTheProgramOnceWithTheConsoleRestored)
{
    Session session;
    PtyPair& console = session.process->console();
    session.line.closeSlave();
    session.line.closeMaster();
    ExitInfo exit = session.process->wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(1, exit.code);
    std::string out = session.process->out();
    const std::string lost = "ERROR: Lost the serial port: the device has gone away\n";
    EXPECT_NE(std::string::npos, out.find(lost)) << out;
    EXPECT_EQ(out.find(lost), out.rfind(lost)) << "reported once";
    EXPECT_EQ(tcflag_t(ICANON | ECHO), ConsoleLocalFlags(console) & (ICANON | ECHO));
}

// A port that a program holds is refused to a second one, which names the holder; the first
// one's line is left alone.
TEST(SerialLine, APortInUseIsRefusedNamingItsHolder)
{
    Session first;
    RunResult second = RunTarvik({"-p", first.line.slavePath(), "-b", "115200"});
    ASSERT_TRUE(second.exit.finished);
    EXPECT_EQ(1, second.exit.code);
    std::string expected = "Unable to open serial port '" + first.line.slavePath() +
                           "': it is in use by " + std::to_string(first.process->pid()) +
                           " (tarvik)\n";
    EXPECT_EQ(expected, second.err);
    first.line.write("still here");
    EXPECT_TRUE(first.process->waitForOutput(Green("still here"), kWait)) << first.process->out();
}

namespace
{

bool WaitForFileText(const std::string& path, const std::string& text, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadText(path) != text)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

} // namespace

// True when `text` holds "HH:MM:SS.mmm " at `at`.
bool IsStampAt(const std::string& text, size_t at)
{
    const std::string shape = "00:00:00.000 ";
    if (at + shape.size() > text.size())
    {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i)
    {
        char ch = text[at + i];
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(ch)) : ch != shape[i])
        {
            return false;
        }
    }
    return true;
}

// Each line of target text starts with the local time; the program's own lines do not.
TEST(TargetText, TimestampsStartEachLineOfTargetTextOnly)
{
    Session session({"--timestamps"});
    session.line.write("one\r\ntwo\n");
    ASSERT_TRUE(session.process->waitForOutput(Green("two\n"), kWait)) << session.process->out();
    std::string out = session.process->out();
    const std::string start = "Tarvik MegaLoad:0 Debug:0 Verbose:0\nReaderThread started\n";
    ASSERT_EQ(0u, out.find(start)) << out;
    size_t at = start.size();
    EXPECT_TRUE(IsStampAt(out, at)) << out;
    at += 13;
    EXPECT_EQ(at, out.find(Green("one\r\n"), at)) << out;
    at += Green("one\r\n").size();
    EXPECT_TRUE(IsStampAt(out, at)) << out;
    EXPECT_EQ(at + 13, out.find(Green("two\n"), at)) << out;
}

// The log file gets the target's text exactly as received, without colour codes, appended to
// what it held and written line by line while the run goes on.
TEST(TargetText, LogFileGetsTheTextAsReceivedLineByLine)
{
    TempDir dir;
    std::string log = dir.file("board.log", "earlier run\n");
    Session session({"--log=" + log});
    session.line.write(Bytes{'a', 0x1b, '[', '1', 'm', 'b', '\r', '\n', 'c'});
    EXPECT_TRUE(WaitForFileText(log, "earlier run\na\x1b[1mb\r\n", kWait)) << ReadText(log);
    session.process->signal(SIGTERM);
    session.process->wait(kWait);
}

// Ctrl-C or a kill is how a terminal session ends: the line still being received is not lost.
TEST(TargetText, AnEndingSignalStillWritesTheLogsPartialLine)
{
    TempDir dir;
    std::string log = dir.file("board.log", "");
    Session session({"--log=" + log});
    session.line.write(Bytes{'a', '\n', 'c'});
    ASSERT_TRUE(session.process->waitForOutput("\x1b[1;32mc\x1b[0m", kWait))
        << session.process->out();
    session.process->signal(SIGTERM);
    ExitInfo exit = session.process->wait(kWait);
    EXPECT_TRUE(exit.finished && !exit.exited && exit.signal == SIGTERM);
    EXPECT_EQ("a\nc", ReadText(log));
}

TEST(TargetText, ALogFileThatCannotBeOpenedRefusesTheRunAtStart)
{
    TempDir dir;
    RunResult run = RunTarvik(
        {"--log=" + dir.path() + "/no-such-folder/board.log", "-p", dir.path() + "/no-such-port"});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ("Cannot open log file '" + dir.path() +
                  "/no-such-folder/board.log': No such file or directory\n",
              run.err);
}

// The same for a --read file: found before the port is opened, not after the whole flash has
// been read.
TEST(ReadOption, AFileThatCannotBeWrittenRefusesTheRunAtStart)
{
    TempDir dir;
    RunResult run = RunTarvik({"--reset", "--read=" + dir.path() + "/no-such-folder/flash.hex",
                               "-p", dir.path() + "/no-such-port"});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ("Cannot write '" + dir.path() +
                  "/no-such-folder/flash.hex': No such file or directory\n",
              run.err);
    EXPECT_EQ(std::set<std::string>{}, dir.names());
}
