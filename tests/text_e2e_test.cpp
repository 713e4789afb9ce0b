// The target's output as text only (--text), and colour as the no-colour convention asks, from
// the outside: the built program on a serial pseudo-terminal, its screen a console
// pseudo-terminal as a person's terminal is.
#include <gtest/gtest.h>

#include <cctype>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ProgramFiles.h"
#include "Pty.h"
#include "TarvikProcess.h"
#include "TempDir.h"
#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(5000);
const std::string& kOn = kGreenOn;
const std::string& kOff = kGreenOff;

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string WithoutColour(const std::string& text)
{
    return Replaced(Replaced(text, kOn, ""), kOff, "");
}

// A console in its usual settings writes every LF as CR LF.
std::string AsTheConsoleShows(const std::string& text)
{
    return Replaced(text, "\n", "\r\n");
}

// The program as a person runs it: standard input and output on its console, standard error
// apart.
class OnScreen
{
  public:
    explicit OnScreen(const std::vector<std::string>& args) : m_console(false)
    {
        int err[2];
        if (pipe(err) != 0)
        {
            throw std::runtime_error("cannot make a pipe");
        }
        std::vector<std::string> all = {TARVIK_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            setsid();
            int tty = open(m_console.slavePath().c_str(), O_RDWR);
            ioctl(tty, TIOCSCTTY, 0);
            dup2(tty, STDIN_FILENO);
            dup2(tty, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd = 3; fd < 1024; ++fd)
            {
                close(fd);
            }
            signal(SIGTERM, SIG_DFL);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        m_errReader = std::thread(
            [this, fd = err[0]]
            {
                DrainInto(fd, m_mutex, m_changed, &m_err);
                close(fd);
            });
    }

    ~OnScreen()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_errReader.joinable())
        {
            m_errReader.join();
        }
    }

    OnScreen(const OnScreen&) = delete;
    OnScreen& operator=(const OnScreen&) = delete;

    // Reads the screen until `done` holds for it.
    bool waitForScreen(const std::function<bool(const std::string&)>& done, Millis timeout)
    {
        auto deadline = Clock::now() + timeout;
        while (!done(m_screen))
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left <= Millis(0) || !WaitReadable(m_console.master(), left))
            {
                return false;
            }
            char buf[512];
            ssize_t got = read(m_console.master(), buf, sizeof buf);
            if (got > 0)
            {
                m_screen.append(buf, static_cast<size_t>(got));
            }
        }
        return true;
    }

    const std::string& screen() const { return m_screen; }

    // Ends the program as Ctrl-C would.
    void end()
    {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_errReader.join();
        ReportSanitizerFindings(m_err);
    }

  private:
    PtyPair m_console;
    pid_t m_pid = -1;
    std::string m_screen;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_err;
    std::thread m_errReader;
};

bool WaitForFileText(const std::string& path, const std::string& text, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (ReadText(path) != text)
    {
        if (Clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

// Sets an environment variable, or takes it away, for the lifetime of the object.
class Environment
{
  public:
    Environment(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        const char* saved = getenv(name);
        if (saved != nullptr)
        {
            m_saved = saved;
        }
        if (value)
        {
            setenv(name, value->c_str(), 1);
        }
        else
        {
            unsetenv(name);
        }
    }
    ~Environment()
    {
        if (m_saved)
        {
            setenv(m_name, m_saved->c_str(), 1);
        }
        else
        {
            unsetenv(m_name);
        }
    }

  private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

const std::string kStartLines = "Tarvik MegaLoad:0 Debug:0 Verbose:0\nReaderThread started\n";

} // namespace

// The longest start of `text` up to `cut` that ends on a whole character.
size_t WholeCharactersIn(const std::string& text, size_t cut)
{
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    {
        --cut;
    }
    return cut;
}

// A sketch's UTF-8, sent in pieces that cut two of its characters, reaches the screen whole, in
// runs of whole characters each in one colour pair, and the log file as it was sent.
TEST(TextOption, Utf8ReachesTheScreenAndTheLogWhole)
{
    TempDir dir;
    PtyPair line;
    std::string log = dir.at("board.log");
    OnScreen run({"-p", line.slavePath(), "-b", "115200", "--text", "--log=" + log});
    const std::string start = AsTheConsoleShows(kStartLines);
    ASSERT_TRUE(
        run.waitForScreen([&](const std::string& screen) { return screen == start; }, kWait))
        << run.screen();

    const std::string text = "Температура 21 😃\r\n";
    // Inside the first character, inside the emoji, before the emoji's last byte.
    size_t from = 0;
    for (size_t cut : {size_t(1), size_t(28), size_t(29), text.size()})
    {
        line.write(text.substr(from, cut - from));
        from = cut;
        // A piece whose characters reach the screen was read on its own. A run's codes are part
        // of its one write, which the console may hand over in parts.
        std::string whole = start + AsTheConsoleShows(text.substr(0, WholeCharactersIn(text, cut)));
        ASSERT_TRUE(run.waitForScreen(
            [&](const std::string& screen)
            {
                bool closed = screen.size() == start.size() ||
                              screen.compare(screen.size() - kOff.size(), kOff.size(), kOff) == 0;
                return WithoutColour(screen) == whole && closed;
            },
            kWait))
            << run.screen();
    }
    ASSERT_TRUE(WaitForFileText(log, text, kWait)) << ReadText(log);
    run.end();

    std::string shown = run.screen().substr(start.size());
    EXPECT_EQ(WithoutColour(shown), AsTheConsoleShows(text));
    std::vector<std::string> runs = GreenRuns(shown);
    EXPECT_GE(runs.size(), 2u) << shown;
    for (const std::string& piece : runs)
    {
        EXPECT_TRUE(IsWholeUtf8(piece)) << shown;
    }
}

// With --text the packet markers are text; without it, the framing is as it was.
TEST(TextOption, PacketMarkersAreTextOnlyWithTheOption)
{
    const Bytes sent = {'a', 0x83, 0x82, 'b', '\r', '\n'};
    {
        PtyPair line;
        TarvikProcess run({"-p", line.slavePath(), "-b", "115200", "--text"});
        ASSERT_TRUE(run.waitForOutput("ReaderThread started\n", kWait)) << run.out();
        line.write(sent);
        // The line's end closes the last run.
        ASSERT_TRUE(run.waitForOutput("\n" + kOff, kWait)) << run.out();
        EXPECT_EQ(WithoutColour(run.out()), kStartLines + std::string(sent.begin(), sent.end()))
            << run.out();
        EXPECT_FALSE(Contains(run.out(), "PKT:")) << run.out();
        run.signal(SIGTERM);
        run.wait(kWait);
    }
    {
        PtyPair line;
        TarvikProcess run({"-p", line.slavePath(), "-b", "115200"});
        ASSERT_TRUE(run.waitForOutput("ReaderThread started\n", kWait)) << run.out();
        line.write(sent);
        EXPECT_TRUE(run.waitForOutput(Green("a") + "PKT: Rcvd ETX\nPKT: Rcvd Len: 130\n"
                                                   "PKT: Expecting STX, Rcvd 0x62\n",
                                      kWait))
            << run.out();
        run.signal(SIGTERM);
        run.wait(kWait);
    }
}

// `text` with every time stamp ("14:03:07.412 ") put as `with`.
std::string ReplaceStamps(const std::string& text, const std::string& with)
{
    const char shape[] = "dd:dd:dd.ddd ";
    const size_t length = sizeof shape - 1;
    std::string out;
    size_t at = 0;
    while (at < text.size())
    {
        bool stamp = at + length <= text.size();
        for (size_t i = 0; stamp && i < length; ++i)
        {
            char ch = text[at + i];
            stamp = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(ch)) != 0 : ch == shape[i];
        }
        out += stamp ? with : std::string(1, text[at]);
        at += stamp ? length : 1;
    }
    return out;
}

// Each line still begins with its stamp, outside the colour codes.
TEST(TextOption, TimestampsStillBeginEachLine)
{
    PtyPair line;
    TarvikProcess run({"-p", line.slavePath(), "-b", "115200", "--text", "--timestamps"});
    ASSERT_TRUE(run.waitForOutput("ReaderThread started\n", kWait)) << run.out();
    line.write("one\r\ntwo\n");
    ASSERT_TRUE(run.waitForOutput("two\n" + kOff, kWait)) << run.out();
    std::string shown = run.out().substr(kStartLines.size());
    EXPECT_EQ(ReplaceStamps(WithoutColour(shown), "<T>"), "<T>one\r\n<T>two\n") << shown;
    std::string text;
    for (const std::string& piece : GreenRuns(ReplaceStamps(shown, "")))
    {
        text += piece;
    }
    EXPECT_EQ(text, "one\r\ntwo\n") << shown;
    run.signal(SIGTERM);
    run.wait(kWait);
}

TEST(TextOption, IsRefusedWithTheDongle)
{
    RunResult run = RunTarvik({"--text", "--dongle", "-p", "/dev/null"});
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.err, "--text and --dongle cannot be used together: the dongle answers in framed "
                       "packets\n");
    EXPECT_EQ(run.out, "");
}

// NO_COLOR set and not empty turns the green off, with or without --text.
TEST(NoColor, TurnsTheGreenOffWhenSetAndNotEmpty)
{
    const struct
    {
        std::optional<std::string> value;
        bool text;
        bool green;
    } cases[] = {
        {std::nullopt, false, true},     {std::string("1"), false, false},
        {std::string(""), false, true},  {std::nullopt, true, true},
        {std::string("1"), true, false}, {std::string(""), true, true},
    };
    for (const auto& c : cases)
    {
        Environment environment("NO_COLOR", c.value);
        PtyPair line;
        std::vector<std::string> args = {"-p", line.slavePath(), "-b", "115200"};
        if (c.text)
        {
            args.push_back("--text");
        }
        TarvikProcess run(args);
        ASSERT_TRUE(run.waitForOutput("ReaderThread started\n", kWait)) << run.out();
        line.write("hi\r\n");
        const std::string what = "NO_COLOR " + (c.value ? "'" + *c.value + "'" : "unset") +
                                 (c.text ? " with --text" : "");
        if (c.green)
        {
            // By the character, or in runs.
            EXPECT_TRUE(run.waitForOutput(c.text ? "\n" + kOff : Green("hi\r\n"), kWait))
                << what << ": " << run.out();
            EXPECT_EQ(WithoutColour(run.out()), kStartLines + "hi\r\n") << what;
        }
        else
        {
            EXPECT_TRUE(run.waitForOutput(kStartLines + "hi\r\n", kWait))
                << what << ": " << run.out();
            EXPECT_FALSE(Contains(run.out(), "\x1b")) << what << ": " << run.out();
        }
        run.signal(SIGTERM);
        run.wait(kWait);
    }
}
