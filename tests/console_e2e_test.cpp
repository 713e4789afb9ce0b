// The built program and its console under job control: run as a shell runs a foreground job
// (its own process group on the session's console), so that a stop really stops it, and with
// standard descriptors closed or on a pipe that nobody reads.
#include <gtest/gtest.h>
#include <ostream>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Pty.h"
#include "TarvikProcess.h"
#include "TempDir.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(5000);
const tcflag_t kLineMode = ICANON | ECHO;

enum class Stdio
{
    Console, // standard input only: the session's console
    Capture, // a pipe the test drains
    Unread,  // a pipe the test holds and reads only when it chooses
    Closed,
};

// Polls `done` until it holds or the time runs out.
bool WaitUntil(const std::function<bool()>& done, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!done())
    {
        if (Clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

void CloseQuietly(int* fd)
{
    if (*fd >= 0)
    {
        close(*fd);
        *fd = -1;
    }
}

// The program under a minimal job-control shell: the shell leads a session on the console
// and hands the console's foreground to the program's own process group. Run directly as a
// session leader, the program would be in an orphaned process group, for which the kernel
// discards the stop of SIGTSTP. The shell reports every change of the program's state (stopped,
// continued, ended) on a pipe.
class Job
{
  public:
    // `console` is a pair with a console's cooked settings: PtyPair(false).
    Job(PtyPair& console, const std::vector<std::string>& args, Stdio in, Stdio out, Stdio err)
        : m_console(console)
    {
        int outFds[2] = {-1, -1};
        int errFds[2] = {-1, -1};
        int events[2];
        if (pipe(events) != 0 || (out != Stdio::Closed && pipe(outFds) != 0) ||
            (err != Stdio::Closed && pipe(errFds) != 0))
        {
            throw std::runtime_error("cannot make pipes");
        }
        if (out == Stdio::Unread)
        {
            // One page: a little output fills it.
            fcntl(outFds[1], F_SETPIPE_SZ, 4096);
        }
        std::string program = TARVIK_BINARY;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args)
        {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        m_shell = fork();
        if (m_shell == 0)
        {
            RunShell(argv.data(), m_console.slavePath().c_str(), in == Stdio::Console, outFds[1],
                     errFds[1], events[1]);
        }
        close(events[1]);
        m_events = events[0];
        CloseQuietly(&outFds[1]);
        CloseQuietly(&errFds[1]);
        if (out == Stdio::Unread)
        {
            m_unreadOut = outFds[0];
        }
        else if (out == Stdio::Capture)
        {
            m_outReader = std::thread(&Job::drain, this, outFds[0], &m_out);
        }
        if (err == Stdio::Capture)
        {
            m_errReader = std::thread(&Job::drain, this, errFds[0], &m_err);
        }
        int pid = 0;
        if (!readEvent(&pid, kWait))
        {
            throw std::runtime_error("the shell did not start the program");
        }
        m_pid = pid;
    }

    ~Job()
    {
        if (!m_ended)
        {
            wait(Millis(0));
        }
        CloseQuietly(&m_unreadOut);
        CloseQuietly(&m_events);
    }

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    pid_t pid() const { return m_pid; }
    PtyPair& console() { return m_console; }
    int unreadOut() const { return m_unreadOut; }
    void closeUnreadOut() { CloseQuietly(&m_unreadOut); }

    std::string out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }
    std::string err()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }
    bool waitForOutput(const std::string& text, Millis timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout,
                                  [&] { return m_out.find(text) != std::string::npos; });
    }

    void signal(int sig) { kill(m_pid, sig); }

    // The next change of the program's state, as waitpid tells it to the shell.
    bool nextState(int* status, Millis timeout)
    {
        if (!readEvent(status, timeout))
        {
            return false;
        }
        m_ended = WIFEXITED(*status) || WIFSIGNALED(*status);
        return true;
    }

    // Waits for the end, skipping stops and continues; kills the program when the wait runs
    // out.
    ExitInfo wait(Millis timeout)
    {
        ExitInfo info;
        int status = 0;
        auto deadline = Clock::now() + timeout;
        while (!m_ended)
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (!nextState(&status, std::max(left, Millis(0))))
            {
                break;
            }
        }
        info.finished = m_ended;
        while (!m_ended)
        {
            kill(m_pid, SIGKILL);
            if (!nextState(&status, kWait))
            {
                ADD_FAILURE() << "the program outlived SIGKILL";
                break;
            }
        }
        if (WIFEXITED(status))
        {
            info.exited = true;
            info.code = WEXITSTATUS(status);
        }
        else if (WIFSIGNALED(status))
        {
            info.signal = WTERMSIG(status);
        }
        if (m_outReader.joinable())
        {
            m_outReader.join();
        }
        if (m_errReader.joinable())
        {
            m_errReader.join();
        }
        waitpid(m_shell, nullptr, 0);
        ReportSanitizerFindings(m_err);
        return info;
    }

  private:
    // Between fork and exec: async-signal-safe calls only.
    [[noreturn]] static void RunShell(char** argv, const char* consolePath, bool consoleIn,
                                      int outFd, int errFd, int eventFd)
    {
        setsid();
        int tty = open(consolePath, O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        // Nothing of the test's own: a pipe end kept here would keep a pipe from breaking.
        for (int fd = 3; fd < 1024; ++fd)
        {
            if (fd != tty && fd != outFd && fd != errFd && fd != eventFd)
            {
                close(fd);
            }
        }
        int go[2];
        if (pipe(go) != 0)
        {
            _exit(126);
        }
        pid_t job = fork();
        if (job == 0)
        {
            setpgid(0, 0);
            char ready;
            // Until the shell has handed over the console.
            while (read(go[0], &ready, 1) < 0 && errno == EINTR)
            {
            }
            int sources[3] = {consoleIn ? tty : -1, outFd, errFd};
            for (int fd = 0; fd < 3; ++fd)
            {
                if (sources[fd] >= 0)
                {
                    dup2(sources[fd], fd);
                }
                else
                {
                    close(fd);
                }
            }
            for (int fd = 3; fd < 1024; ++fd)
            {
                close(fd);
            }
            // As a shell starts a job: every signal in its default state, none blocked.
            for (int sig = 1; sig < NSIG; ++sig)
            {
                ::signal(sig, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv);
            _exit(127);
        }
        setpgid(job, job);
        tcsetpgrp(tty, job);
        close(go[0]);
        (void)!write(go[1], "g", 1);
        close(go[1]);
        if (outFd >= 0)
        {
            close(outFd);
        }
        if (errFd >= 0)
        {
            close(errFd);
        }
        int pid = job;
        (void)!write(eventFd, &pid, sizeof pid);
        for (;;)
        {
            int status;
            pid_t done = waitpid(job, &status, WUNTRACED | WCONTINUED);
            if (done < 0 && errno == EINTR)
            {
                continue;
            }
            if (done < 0)
            {
                _exit(1);
            }
            (void)!write(eventFd, &status, sizeof status);
            if (WIFEXITED(status) || WIFSIGNALED(status))
            {
                _exit(0);
            }
        }
    }

    bool readEvent(int* value, Millis timeout)
    {
        if (m_events < 0 || !WaitReadable(m_events, timeout))
        {
            return false;
        }
        return read(m_events, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
    }

    void drain(int fd, std::string* sink)
    {
        DrainInto(fd, m_mutex, m_changed, sink);
        close(fd);
    }

    PtyPair& m_console;
    pid_t m_shell = -1;
    pid_t m_pid = -1;
    int m_events = -1;
    int m_unreadOut = -1;
    bool m_ended = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    std::thread m_outReader;
    std::thread m_errReader;
};

termios ConsoleSettings(PtyPair& console)
{
    termios tio{};
    EXPECT_EQ(0, tcgetattr(console.slave(), &tio));
    return tio;
}

tcflag_t LineModeFlags(PtyPair& console)
{
    return ConsoleSettings(console).c_lflag & kLineMode;
}

bool WaitForKeyByKey(PtyPair& console)
{
    return WaitUntil([&] { return LineModeFlags(console) == 0; }, kWait);
}

// Reads a pipe that the test otherwise leaves alone until `text` has come.
bool ReadPipeUntil(int fd, const std::string& text, Millis timeout)
{
    std::string seen;
    auto deadline = Clock::now() + timeout;
    while (seen.find(text) == std::string::npos)
    {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= Millis(0) || !WaitReadable(fd, left))
        {
            return false;
        }
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
        {
            return false;
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int PipeFill(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

std::vector<std::string> LineArgs(const PtyPair& line)
{
    return {"-p", line.slavePath(), "-b", "115200"};
}

} // namespace

// The console given as the serial port: refused before anything is done to it, whether
// standard input is the console or it is only the controlling terminal.
struct ConsolePortCase
{
    const char* name;
    const char* port; // nullptr: the console's own path
    Stdio in;
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const ConsolePortCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleAsPortTest : public ::testing::TestWithParam<ConsolePortCase>
{
};

TEST_P(ConsoleAsPortTest, IsRefusedAndTheConsoleIsLeftAsItWas)
{
    const ConsolePortCase& c = GetParam();
    PtyPair console(false);
    std::string port = c.port ? c.port : console.slavePath();
    std::string shown = port[0] == '/' ? port : "/dev/" + port;
    termios before = ConsoleSettings(console);

    Job job(console, {"-p", port}, c.in, Stdio::Capture, Stdio::Capture);
    ExitInfo exit = job.wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(1, exit.code);
    EXPECT_EQ("Serial port '" + shown +
                  "' is the console itself: choose the board's serial device\n",
              job.err());
    EXPECT_EQ("", job.out());
    termios after = ConsoleSettings(console);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ConsoleAsPortTest,
    ::testing::Values(ConsolePortCase{"OwnPath", nullptr, Stdio::Console},
                      ConsolePortCase{"DevTty", "/dev/tty", Stdio::Console},
                      ConsolePortCase{"TtyWithoutPrefix", "tty", Stdio::Console},
                      ConsolePortCase{"OwnPathStdinClosed", nullptr, Stdio::Closed},
                      ConsolePortCase{"DevTtyStdinClosed", "/dev/tty", Stdio::Closed}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop gives the shell its console back in line mode with echo; the continue makes it key
// by key again, and the keys go on reaching the target.
struct StopCase
{
    const char* name;
    bool typed; // the suspend character on the console rather than a sent SIGTSTP
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopContinueTest : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(StopContinueTest, ConsoleIsLineModeWhileStoppedAndKeyByKeyAfter)
{
    PtyPair console(false);
    PtyPair line;
    Job job(console, LineArgs(line), Stdio::Console, Stdio::Capture, Stdio::Capture);
    ASSERT_TRUE(job.waitForOutput("ReaderThread started\n", kWait)) << job.out();
    ASSERT_EQ(0u, LineModeFlags(console));

    for (int round = 0; round < 2; ++round)
    {
        if (GetParam().typed)
        {
            console.write("\x1a");
        }
        else
        {
            job.signal(SIGTSTP);
        }
        int status = 0;
        ASSERT_TRUE(job.nextState(&status, kWait));
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        EXPECT_EQ(SIGTSTP, WSTOPSIG(status));
        EXPECT_EQ(kLineMode, LineModeFlags(console));

        job.signal(SIGCONT);
        ASSERT_TRUE(job.nextState(&status, kWait));
        ASSERT_TRUE(WIFCONTINUED(status)) << status;
        EXPECT_TRUE(WaitForKeyByKey(console));

        console.write("k");
        EXPECT_EQ(Bytes{'k'}, line.readExactly(1, kWait)) << "round " << round;
    }

    job.signal(SIGTERM);
    ExitInfo exit = job.wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(SIGTERM, exit.signal);
    EXPECT_EQ(kLineMode, LineModeFlags(console));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopContinueTest,
                         ::testing::Values(StopCase{"SuspendKey", true},
                                           StopCase{"SentSignal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A closed standard output or error is /dev/null to the program, never the serial port: the
// log does not reach the target, and the keys still do.
struct ClosedOutputCase
{
    const char* name;
    int fd;
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const ClosedOutputCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosedOutputTest : public ::testing::TestWithParam<ClosedOutputCase>
{
};

TEST_P(ClosedOutputTest, TheLineCarriesOnlyTheKeys)
{
    int closed = GetParam().fd;
    PtyPair console(false);
    PtyPair line;
    Job job(console, LineArgs(line), Stdio::Console,
            closed == STDOUT_FILENO ? Stdio::Closed : Stdio::Capture,
            closed == STDERR_FILENO ? Stdio::Closed : Stdio::Capture);
    ASSERT_TRUE(WaitForKeyByKey(console));

    char target[PATH_MAX] = {};
    std::string link = "/proc/" + std::to_string(job.pid()) + "/fd/" + std::to_string(closed);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("/dev/null", target);

    console.write("k");
    EXPECT_EQ(Bytes{'k'}, line.readExactly(1, kWait));
    EXPECT_EQ(Bytes{}, line.readUntilQuiet(Millis(100), kWait));

    job.signal(SIGTERM);
    EXPECT_EQ(SIGTERM, job.wait(kWait).signal);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedOutputTest,
                         ::testing::Values(ClosedOutputCase{"Stdout", STDOUT_FILENO},
                                           ClosedOutputCase{"Stderr", STDERR_FILENO}),
                         [](const auto& info) { return std::string(info.param.name); });

const char kNoTerminal[] =
    "tarvik: standard input is not a terminal: give --exit to run without one (make, CI)\n";

// The specified line, and a second one on standard error that says how to run without a
// terminal.
TEST(ClosedInput, IsNoConsoleAndNothingIsTakenFromTheLine)
{
    PtyPair console(false);
    PtyPair line;
    Job job(console, LineArgs(line), Stdio::Closed, Stdio::Capture, Stdio::Capture);
    ExitInfo exit = job.wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(1, exit.code);
    EXPECT_EQ("ERROR: Unable to retrieve terminal settings\n", job.out());
    EXPECT_EQ(kNoTerminal, job.err());
    EXPECT_EQ(Bytes{}, line.readUntilQuiet(Millis(100), kWait));
}

// As make or a CI job runs it: standard input is /dev/null. A download without --exit is told to
// give it.
TEST(NoTerminal, WithoutExitTheRunIsToldToGiveIt)
{
    TempDir dir;
    PtyPair line;
    std::string file = dir.file("app.hex", ":0100000001FE\n:00000001FF\n");
    RunResult run = RunTarvik({"-p", line.slavePath(), "-b", "115200", file});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ("ERROR: Unable to retrieve terminal settings\n", run.out);
    EXPECT_EQ(kNoTerminal, run.err);
}

// Standard output on a pipe that nobody reads (a paused pager): the target's text waits, the
// keys do not.
TEST(BlockedOutput, KeysStillReachTheTarget)
{
    PtyPair console(false);
    PtyPair line;
    Job job(console, LineArgs(line), Stdio::Console, Stdio::Unread, Stdio::Capture);
    ASSERT_TRUE(ReadPipeUntil(job.unreadOut(), "ReaderThread started\n", kWait));

    // Far more target text than the pipe holds, and less than the line's own buffer, so that
    // writing it never waits for the stuck program.
    line.write(std::string(2048, 'x'));
    ASSERT_TRUE(WaitUntil([&] { return PipeFill(job.unreadOut()) >= 4096 - 64; }, kWait))
        << PipeFill(job.unreadOut());

    console.write("abc");
    EXPECT_EQ(BytesOf("abc"), line.readExactly(3, kWait));

    job.signal(SIGTERM);
    ExitInfo exit = job.wait(kWait);
    EXPECT_EQ(SIGTERM, exit.signal);
    EXPECT_EQ(kLineMode, LineModeFlags(console));
}

// Output into a pipe whose reader has gone (the program piped into head, say).
TEST(BrokenOutput, EndsBySigpipeWithTheConsoleRestored)
{
    PtyPair console(false);
    PtyPair line;
    Job job(console, LineArgs(line), Stdio::Console, Stdio::Unread, Stdio::Capture);
    ASSERT_TRUE(ReadPipeUntil(job.unreadOut(), "ReaderThread started\n", kWait));
    ASSERT_EQ(0u, LineModeFlags(console));

    job.closeUnreadOut();
    line.write("x");
    ExitInfo exit = job.wait(kWait);
    ASSERT_TRUE(exit.finished);
    EXPECT_EQ(SIGPIPE, exit.signal);
    EXPECT_EQ(kLineMode, LineModeFlags(console));
}
