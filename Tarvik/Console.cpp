#include "Console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "Log.h"

static termios tio_org;
static termios tio_new;

// Signal handlers read these from either thread, so they must be lock-free atomics.
static std::atomic<bool> gConsoleSaved(false);
// Set while the program wants key-by-key input: a continue after a stop switches it on again
// only then.
static std::atomic<bool> gConsoleKeyByKey(false);
static_assert(std::atomic<bool>::is_always_lock_free, "used from signal handlers");

// Every signal whose default action ends the process and that can be caught; the real-time
// ones are added where the handlers are installed.
static const int gEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

static void ApplySettings(const termios* tio)
{
    tcsetattr(STDIN_FILENO, TCSANOW, tio);
}

// Only async-signal-safe calls in the handlers below. errno is kept for the code they
// interrupt.
static void ApplyKeyByKeyAgain()
{
    if (gConsoleKeyByKey)
    {
        ApplySettings(&tio_new);
        // A restore for good in the other thread may have come in between.
        if (!gConsoleKeyByKey)
        {
            ApplySettings(&tio_org);
        }
    }
}

static void (*gSignalExitHook)(void*) = nullptr;
static void* gSignalExitContext = nullptr;

// Restore, then let the signal end the program as it would have, so that the exit status
// still says how it ended.
static void EndingSignalHandler(int sig)
{
    int savedErrno = errno;
    ConsoleRestore();
    if (gSignalExitHook != nullptr)
    {
        gSignalExitHook(gSignalExitContext);
    }
    signal(sig, SIG_DFL);
    raise(sig);
    errno = savedErrno;
}

static void InstallHandler(int sig, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

// The user's settings while stopped, so that the shell gets its console back as it was. The
// kernel discards the stop for a process group without a shell to continue it (an orphaned
// one): then the program simply carries on with its keys.
static void StopSignalHandler(int sig)
{
    int savedErrno = errno;
    if (gConsoleSaved)
    {
        ApplySettings(&tio_org);
    }
    signal(sig, SIG_DFL);
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, sig);
    pthread_sigmask(SIG_UNBLOCK, &stopSet, nullptr);
    raise(sig);
    // Continued (or never stopped).
    InstallHandler(sig, StopSignalHandler, 0);
    ApplyKeyByKeyAgain();
    errno = savedErrno;
}

static void ContinueSignalHandler(int)
{
    int savedErrno = errno;
    ApplyKeyByKeyAgain();
    errno = savedErrno;
}

// A signal that was ignored when the program started (under nohup, for one) stays ignored.
static void TakeOverEndingSignal(int sig)
{
    struct sigaction previous;
    if (sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
    {
        return;
    }
    InstallHandler(sig, EndingSignalHandler, 0);
}

void ConsoleCatchEndingSignals(void (*hook)(void*), void* context)
{
    gSignalExitHook = hook;
    gSignalExitContext = context;
    for (int sig : gEndingSignals)
    {
        TakeOverEndingSignal(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    {
        TakeOverEndingSignal(sig);
    }
}

static void InstallStopHandlers()
{
    // The stop and the ends are taken without SA_RESTART: a thread-sanitizer build holds a
    // restarting handler back until the blocked call returns, and these must act at once. What
    // the stop interrupts, the console read and the port's calls, is tried again. SIGTTIN and
    // SIGTTOU are left alone: they stop a program in the background, where the console belongs
    // to another job and is not this program's to change.
    struct sigaction stop;
    if (sigaction(SIGTSTP, nullptr, &stop) == 0 && stop.sa_handler != SIG_IGN)
    {
        InstallHandler(SIGTSTP, StopSignalHandler, 0);
    }
    // After a continue, every blocked call (the log's writes too) simply carries on.
    InstallHandler(SIGCONT, ContinueSignalHandler, SA_RESTART);
}

void ConsoleGuardStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        {
            continue;
        }
        // The lower ones are open by now, so the lowest free number is this one.
        if (open("/dev/null", O_RDWR) != fd)
        {
            fprintf(stderr, "Unable to open /dev/null for closed descriptor %d: %s\n", fd,
                    strerror(errno));
            exit(1);
        }
    }
}

// The real device behind /dev/tty; 0 without a controlling terminal.
static dev_t ControllingTerminalDevice()
{
    dev_t device = 0;
#ifdef TIOCGDEV
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
    {
        unsigned int encoded = 0;
        if (ioctl(fd, TIOCGDEV, &encoded) == 0)
        {
            // The kernel's 32-bit encoding of a device number.
            device =
                makedev((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
        }
        close(fd);
    }
#endif
    return device;
}

static bool IsSameCharDevice(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

bool IsConsoleDevice(const struct stat& st)
{
    if (!S_ISCHR(st.st_mode))
    {
        return false;
    }
    struct stat other;
    // /dev/tty itself stands for the controlling terminal, whichever that is.
    if (stat("/dev/tty", &other) == 0 && IsSameCharDevice(st, other))
    {
        return true;
    }
    // Standard input counts only as a terminal: /dev/null in its place is no console.
    if (isatty(STDIN_FILENO) && fstat(STDIN_FILENO, &other) == 0 && IsSameCharDevice(st, other))
    {
        return true;
    }
    dev_t controlling = ControllingTerminalDevice();
    return controlling != 0 && st.st_rdev == controlling;
}

bool ConsoleSetup()
{
    if (tcgetattr(STDIN_FILENO, &tio_org) != 0)
    {
        int err = errno;
        LogError("Unable to retrieve terminal settings\n");
        // Run from make or CI, a download wants --exit, which needs no terminal.
        if (err == ENOTTY)
        {
            fprintf(stderr, "tarvik: standard input is not a terminal: give --exit to run without "
                            "one (make, CI)\n");
        }
        return false;
    }

    // Everything else stays as the user had it: the interrupt character still raises its
    // signal, and input translations such as CR to NL still apply to keys.
    tio_new = tio_org;
    tio_new.c_lflag &= ~(ICANON | ECHO);
    tio_new.c_cc[VMIN] = 1;
    tio_new.c_cc[VTIME] = 0;

    gConsoleSaved = true;
    gConsoleKeyByKey = true;
    InstallStopHandlers();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &tio_new) != 0)
    {
        LogError("Unable to update terminal settings\n");
        return false;
    }
    return true;
}

void ConsoleRestore()
{
    gConsoleKeyByKey = false;
    if (gConsoleSaved)
    {
        ApplySettings(&tio_org);
    }
}

bool ConsoleReadKey(uint8_t* key)
{
    // Not through stdio: a stdio read of the console waits for the lock of standard output,
    // which a log line blocked on a full pipe holds.
    for (;;)
    {
        ssize_t got = read(STDIN_FILENO, key, 1);
        if (got == 1)
        {
            return true;
        }
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        return false;
    }
}

static void (*gExitHook)(void*) = nullptr;
static void* gExitContext = nullptr;

void ConsoleSetExitHook(void (*hook)(void*), void* context)
{
    gExitHook = hook;
    gExitContext = context;
}

void ConsoleExit(int status)
{
    ConsoleRestore();
    if (gExitHook != nullptr)
    {
        gExitHook(gExitContext);
    }
    fflush(stdout);
    fflush(stderr);
    // The other thread may be anywhere: skip the static destructors it may still be using.
    _exit(status);
}
