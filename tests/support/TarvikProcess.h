// The built tarvik binary as a child process: standard input on a console pseudo-terminal
// (or a file), standard output and standard error captured.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "Pty.h"
#include "TempDir.h"

struct ExitInfo
{
    bool finished = false; // false: still running when the wait ran out
    bool exited = false;   // ended by exit/return
    int code = -1;         // exit status when exited
    int signal = 0;        // terminating signal otherwise
};

class TarvikProcess
{
  public:
    enum class Input
    {
        Console, // a pseudo-terminal that becomes the child's controlling terminal
        // A pseudo-terminal that is not the controlling terminal: closing its master ends
        // the input (read fails) without the hang-up signal a controlling terminal sends.
        DetachedConsole,
        DevNull, // standard input that is not a terminal
    };

    explicit TarvikProcess(const std::vector<std::string>& args, Input input = Input::Console,
                           const std::string& program = TARVIK_BINARY);

    // A person at a desk: the console (the controlling terminal, `columns` wide) shows standard
    // error and, with `out`, standard output too, as a terminal window would; what it shows is
    // screen(). A stream not on it goes to its pipe, as ever.
    struct Screen
    {
        bool out = true;
        unsigned short columns = 80;
    };
    TarvikProcess(const std::vector<std::string>& args, const Screen& screen,
                  const std::string& program = TARVIK_BINARY);
    ~TarvikProcess();
    TarvikProcess(const TarvikProcess&) = delete;
    TarvikProcess& operator=(const TarvikProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The folder the children started by the test at hand keep their state in
    // (XDG_STATE_HOME); by default one of the test's own, empty at its start.
    static void SetStateHome(const std::string& folder);

    // The console's master side: what the user types goes in here.
    PtyPair& console() { return *m_console; }
    void typeKeys(const std::string& keys);

    std::string out();
    std::string err();
    bool waitForOutput(const std::string& text, Millis timeout);
    bool waitForError(const std::string& text, Millis timeout);
    // Waits for `text` in the output at `*from` or later, and moves `*from` past it.
    bool waitForOutputAfter(const std::string& text, size_t* from, Millis timeout);
    // Waits until the output holds `text` at least `count` times.
    bool waitForOutputCount(const std::string& text, size_t count, Millis timeout);
    // What the console has shown (with Screen), its line ends as "\n".
    std::string screen();
    bool waitForScreen(const std::string& text, Millis timeout);
    bool waitForScreenCount(const std::string& text, size_t count, Millis timeout);

    void signal(int sig);
    // Waits for the child's end; kills it with SIGKILL when the wait runs out.
    ExitInfo wait(Millis timeout);

  private:
    void start(const std::vector<std::string>& args, Input input, const Screen* screen,
               const std::string& program);
    void drain(int fd, std::string* sink);
    void joinScreenReader();
    bool waitFor(const std::string* sink, const std::string& text, Millis timeout);

    pid_t m_pid = -1;
    std::unique_ptr<PtyPair> m_console;
    int m_outPipe = -1;
    int m_errPipe = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    std::string m_screen;
    std::thread m_outReader;
    std::thread m_errReader;
    std::thread m_screenReader;
    ExitInfo m_exit;
};

// A sanitizer build of the program reports on its standard error; any such report fails the
// test that ran it, whatever else the test checks.
void ReportSanitizerFindings(const std::string& err);

// Reads `fd` to its end into `sink`, under `mutex`, waking the waiters on `changed`.
void DrainInto(int fd, std::mutex& mutex, std::condition_variable& changed, std::string* sink);

// Runs the binary to its end with standard input not a terminal.
struct RunResult
{
    ExitInfo exit;
    std::string out;
    std::string err;
};
RunResult RunTarvik(const std::vector<std::string>& args, Millis timeout = Millis(10000));
