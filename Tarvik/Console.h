// The console (standard input): key-by-key input without echo while the program runs, and
// the user's own settings put back on every way out.
#pragma once

// Reads and saves the console's settings, then switches off line input and echo. Logs its
// own error and returns false when the console is not a terminal or cannot be changed.
bool ConsoleSetup();

// Puts the saved settings back. Safe to call from a signal handler, from either thread, and
// more than once; does nothing before ConsoleSetup has saved them.
void ConsoleRestore();

// Ends the program from any thread: console restored, output flushed, status as given.
[[noreturn]] void ConsoleExit(int status);
