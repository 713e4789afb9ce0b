// Hints for the person at the desk: a line on standard error that says what to try where a first
// try goes wrong (a bootloader that never announces itself, a sketch at a rate of its own, an
// option mistyped). Only when standard error is a terminal, as git's advice is: a script, a pipe
// and a log file see the run's own bytes and nothing else. A hint is written at once and waits
// for nothing.
#pragma once

#include <cstddef>

// The hints a board's run gives, each at most once (BoardLog::Hint).
enum class HintKind
{
    NoAnnouncement, // no bootloader has announced itself within --wait
    TerminalRate,   // the target's output does not read as text at the line's rate
};
const size_t kHintKinds = 2;

// True when hints are written: standard error is a terminal.
bool HintsWanted();

// Writes `fmt` and its line end to standard error, when hints are wanted. A line the log has
// left open on a terminal (a row of marks, the target's text) is ended first, so that the hint
// starts a line of its own; a log that is no terminal is left exactly as it is.
void WriteHint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
