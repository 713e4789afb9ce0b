#include "TarvikProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Where the program keeps what a search found (XDG_STATE_HOME): a fresh folder for each test
// unless the test chose one, so that no test finds what another left (a test program may run
// many tests in one process, and pseudo-terminals' names come back), nor the user's own.
struct StateHomes
{
    std::string test; // the test the folder is for
    std::unique_ptr<TempDir> fresh;
    std::string chosen; // by the test; empty: `fresh`
};

StateHomes& Homes()
{
    static StateHomes homes;
    return homes;
}

std::string CurrentTest()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

// The folder for the test at hand.
std::string StateHome()
{
    StateHomes& homes = Homes();
    std::string test = CurrentTest();
    if (!homes.fresh || homes.test != test)
    {
        homes.fresh = std::make_unique<TempDir>();
        homes.chosen.clear();
        homes.test = test;
    }
    return homes.chosen.empty() ? homes.fresh->path() : homes.chosen;
}

// What the child is to run, made before the fork: the test's other threads (output drains,
// waits) may hold the allocator's lock at the fork, and a child that allocates before its exec
// can then wait on that lock for ever.
struct ChildPlan
{
    std::vector<std::string> strings; // the program, its arguments, then its environment
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string consolePath;
    bool controlling = false;
    int outFd = -1;
    int errFd = -1;
};

ChildPlan PlanChild(const std::string& program, const std::vector<std::string>& args,
                    const std::string& stateHome)
{
    ChildPlan plan;
    plan.strings.push_back(program);
    plan.strings.insert(plan.strings.end(), args.begin(), args.end());
    size_t argCount = plan.strings.size();
    const std::string kStateVar = "XDG_STATE_HOME=";
    for (char** var = environ; *var != nullptr; ++var)
    {
        if (std::string(*var).rfind(kStateVar, 0) != 0)
        {
            plan.strings.emplace_back(*var);
        }
    }
    plan.strings.push_back(kStateVar + stateHome);
    for (size_t i = 0; i < plan.strings.size(); ++i)
    {
        (i < argCount ? plan.argv : plan.envp).push_back(plan.strings[i].data());
    }
    plan.argv.push_back(nullptr);
    plan.envp.push_back(nullptr);
    return plan;
}

// Between the fork and the exec only calls that are safe there.
[[noreturn]] void ExecChild(const ChildPlan& plan)
{
    setsid();
    int in = plan.consolePath.empty() ? open("/dev/null", O_RDONLY)
                                      : open(plan.consolePath.c_str(), O_RDWR | O_NOCTTY);
    if (!plan.consolePath.empty() && plan.controlling)
    {
        ioctl(in, TIOCSCTTY, 0);
    }
    dup2(in, 0);
    // A stream without a pipe of its own is on the console.
    dup2(plan.outFd >= 0 ? plan.outFd : in, 1);
    dup2(plan.errFd >= 0 ? plan.errFd : in, 2);
    // Leave the child nothing of the test's own descriptors.
    for (int fd = 3; fd < 1024; ++fd)
    {
        close(fd);
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    _exit(127);
}

// Fields that do not apply keep their defaults: exit status 3 gives exited true, code 3, signal 0,
// while death by SIGKILL gives exited false, code -1, signal 9.
ExitInfo Decode(int status)
{
    ExitInfo info;
    info.finished = true;
    if (WIFEXITED(status))
    {
        info.exited = true;
        info.code = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
    {
        info.signal = WTERMSIG(status);
    }
    return info;
}

} // namespace

// A sanitizer build of the program reports on its standard error; any such report fails the
// test that ran it, whatever else the test checks.
void ReportSanitizerFindings(const std::string& err)
{
    static const char* const markers[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                          "ERROR: LeakSanitizer", "runtime error:"};
    for (const char* marker : markers)
    {
        if (err.find(marker) != std::string::npos)
        {
            ADD_FAILURE() << "the program's sanitizer reported:\n" << err;
            return;
        }
    }
}

void DrainInto(int fd, std::mutex& mutex, std::condition_variable& changed, std::string* sink)
{
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero is the end of the pipe, which comes once every write end is closed; a read error
        // ends the loop the same way.
        if (n <= 0)
        {
            break;
        }
        // Locked only after read returns, so a silent child never keeps the test from looking at
        // the text so far.
        std::lock_guard<std::mutex> lock(mutex);
        sink->append(buf, static_cast<size_t>(n));
        changed.notify_all();
    }
}

void TarvikProcess::SetStateHome(const std::string& folder)
{
    StateHome();
    Homes().chosen = folder;
}

TarvikProcess::TarvikProcess(const std::vector<std::string>& args, Input input,
                             const std::string& program)
{
    start(args, input, nullptr, program);
}

TarvikProcess::TarvikProcess(const std::vector<std::string>& args, const Screen& screen,
                             const std::string& program)
{
    start(args, Input::Console, &screen, program);
}

void TarvikProcess::start(const std::vector<std::string>& args, Input input, const Screen* screen,
                          const std::string& program)
{
    int outFds[2];
    int errFds[2];
    if (pipe(outFds) != 0 || pipe(errFds) != 0)
    {
        throw std::runtime_error("cannot make pipes");
    }
    std::string consolePath;
    if (input != Input::DevNull)
    {
        m_console = std::make_unique<PtyPair>(false);
        consolePath = m_console->slavePath();
    }
    ChildPlan plan = PlanChild(program, args, StateHome());
    plan.consolePath = consolePath;
    plan.controlling = input == Input::Console;
    plan.outFd = screen != nullptr && screen->out ? -1 : outFds[1];
    plan.errFd = screen != nullptr ? -1 : errFds[1];
    if (screen != nullptr)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = screen->columns;
        ioctl(m_console->master(), TIOCSWINSZ, &size);
    }
    m_pid = fork();
    if (m_pid == 0)
    {
        ExecChild(plan);
    }
    close(outFds[1]);
    close(errFds[1]);
    m_outPipe = outFds[0];
    m_errPipe = errFds[0];
    m_outReader = std::thread(&TarvikProcess::drain, this, m_outPipe, &m_out);
    m_errReader = std::thread(&TarvikProcess::drain, this, m_errPipe, &m_err);
    if (screen != nullptr)
    {
        m_screenReader = std::thread(&TarvikProcess::drain, this, m_console->master(), &m_screen);
    }
}

TarvikProcess::~TarvikProcess()
{
    if (!m_exit.finished)
    {
        wait(Millis(0));
    }
    if (m_outReader.joinable())
    {
        m_outReader.join();
    }
    if (m_errReader.joinable())
    {
        m_errReader.join();
    }
    joinScreenReader();
    close(m_outPipe);
    close(m_errPipe);
}

void TarvikProcess::drain(int fd, std::string* sink)
{
    DrainInto(fd, m_mutex, m_changed, sink);
}

// The console's last writer has gone with the child once the pair lets go of its own end: the
// master then reads what is left and ends.
void TarvikProcess::joinScreenReader()
{
    if (m_screenReader.joinable())
    {
        m_console->closeSlave();
        m_screenReader.join();
    }
}

std::string TarvikProcess::screen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string shown;
    for (size_t at = 0; at < m_screen.size(); ++at)
    {
        if (m_screen.compare(at, 2, "\r\n") != 0)
        {
            shown += m_screen[at];
        }
    }
    return shown;
}

bool TarvikProcess::waitForScreen(const std::string& text, Millis timeout)
{
    return waitForScreenCount(text, 1, timeout);
}

bool TarvikProcess::waitForScreenCount(const std::string& text, size_t count, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        if (Occurrences(screen(), text) >= count)
        {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            lock.unlock();
            return Occurrences(screen(), text) >= count;
        }
    }
}

void TarvikProcess::typeKeys(const std::string& keys)
{
    m_console->write(keys);
}

std::string TarvikProcess::out()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out;
}

std::string TarvikProcess::err()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
}

// Searches all the text since the start, so a piece that came before the call succeeds at once.
// The child's end does not cut the wait short: a missing piece costs the full timeout.
bool TarvikProcess::waitFor(const std::string* sink, const std::string& text, Millis timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return sink->find(text) != std::string::npos; });
}

bool TarvikProcess::waitForOutput(const std::string& text, Millis timeout)
{
    return waitFor(&m_out, text, timeout);
}

bool TarvikProcess::waitForError(const std::string& text, Millis timeout)
{
    return waitFor(&m_err, text, timeout);
}

// Lets successive calls match repeated text in order: a 2-character piece found at 5 moves `*from`
// to 7. On a timeout `*from` stays as it was.
bool TarvikProcess::waitForOutputAfter(const std::string& text, size_t* from, Millis timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t at = std::string::npos;
    if (!m_changed.wait_for(lock, timeout,
                            [&] { return (at = m_out.find(text, *from)) != std::string::npos; }))
    {
        return false;
    }
    *from = at + text.size();
    return true;
}

bool TarvikProcess::waitForOutputCount(const std::string& text, size_t count, Millis timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return Occurrences(m_out, text) >= count; });
}

// Once the child is reaped its pid may belong to another process, so nothing is sent then.
void TarvikProcess::signal(int sig)
{
    if (!m_exit.finished)
    {
        kill(m_pid, sig);
    }
}

ExitInfo TarvikProcess::wait(Millis timeout)
{
    if (m_exit.finished)
    {
        return m_exit;
    }
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;)
    {
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
        {
            m_exit = Decode(status);
            break;
        }
        if (Clock::now() >= deadline)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_exit = Decode(status);
            m_exit.finished = false;
            break;
        }
        std::this_thread::sleep_for(Millis(2));
    }
    // The pipes close with the child; collect the last of its output.
    if (m_outReader.joinable())
    {
        m_outReader.join();
    }
    if (m_errReader.joinable())
    {
        m_errReader.join();
    }
    joinScreenReader();
    ReportSanitizerFindings(m_err);
    ReportSanitizerFindings(m_screen);
    // A run that had to be killed still counts as ended for the destructor.
    ExitInfo result = m_exit;
    m_exit.finished = true;
    return result;
}

RunResult RunTarvik(const std::vector<std::string>& args, Millis timeout)
{
    TarvikProcess process(args, TarvikProcess::Input::DevNull);
    RunResult result;
    result.exit = process.wait(timeout);
    result.out = process.out();
    result.err = process.err();
    return result;
}
