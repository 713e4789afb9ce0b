#include "Console.h"

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "Log.h"

static termios tio_org;
static termios tio_new;
static volatile sig_atomic_t gConsoleSaved = 0;

static const int gExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only async-signal-safe calls here: restore, then let the signal end the program as it
// would have, so that the exit status still says how it ended.
static void ConsoleSignalHandler(int sig)
{
    ConsoleRestore();
    signal(sig, SIG_DFL);
    raise(sig);
}

static void InstallSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = ConsoleSignalHandler;
    sigemptyset(&action.sa_mask);
    for (int sig : gExitSignals)
    {
        sigaction(sig, &action, nullptr);
    }
}

bool ConsoleSetup()
{
    if (tcgetattr(STDIN_FILENO, &tio_org) != 0)
    {
        LogError("Unable to retrieve terminal settings\n");
        return false;
    }
    gConsoleSaved = 1;
    InstallSignalHandlers();

    // Everything else stays as the user had it: the interrupt character still raises its
    // signal, and input translations such as CR to NL still apply to keys.
    tio_new = tio_org;
    tio_new.c_lflag &= ~(ICANON | ECHO);
    tio_new.c_cc[VMIN] = 1;
    tio_new.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &tio_new) != 0)
    {
        LogError("Unable to update terminal settings\n");
        return false;
    }
    return true;
}

void ConsoleRestore()
{
    if (gConsoleSaved)
    {
        tcsetattr(STDIN_FILENO, TCSANOW, &tio_org);
    }
}

void ConsoleExit(int status)
{
    ConsoleRestore();
    fflush(stdout);
    fflush(stderr);
    // The other thread may be anywhere: skip the static destructors it may still be using.
    _exit(status);
}
