// The console (standard input): key-by-key input without echo while the program runs, and
// the user's own settings put back on every way out.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// device opened later takes their place. Called first of all; ends the program with status 1
// when it cannot.
void ConsoleGuardStandardDescriptors();

// True when `st` describes the console: the terminal on standard input, or the controlling
// terminal, by whatever name it was reached.
bool IsConsoleDevice(const struct stat& st);

// Takes over every signal that would end the program (those ignored at start stay ignored):
// the handler puts the console back, calls `hook` with `context` when it is not null, then lets
// the signal end the program as it would have. The hook runs inside a signal handler, on
// whichever thread took the signal: async-signal-safe calls only. Called once, before
// ConsoleSetup.
void ConsoleCatchEndingSignals(void (*hook)(void*), void* context);

// Reads and saves the console's settings, then switches off line input and echo. Logs its
// own error and returns false when the console is not a terminal (then a second line on
// standard error suggests --exit) or cannot be changed.
bool ConsoleSetup();

// Puts the saved settings back for good: a later continue after a stop leaves them. Safe to
// call from a signal handler, from either thread, and more than once; does nothing before
// ConsoleSetup has saved them.
void ConsoleRestore();

// Waits for the next key; false at the end of the console's input or after an error.
bool ConsoleReadKey(uint8_t* key);

// Ends the program from any thread: console restored, output flushed, status as given.
[[noreturn]] void ConsoleExit(int status);

// Something to finish on every way out through ConsoleExit (a log file's last line), called
// with `context` before the output is flushed. Set once, before the reader thread starts.
void ConsoleSetExitHook(void (*hook)(void*), void* context);
