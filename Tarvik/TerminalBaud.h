// --terminal-baud: the terminal runs at a rate of its own, apart from the download's. Most
// sketches print at 9600 while their bootloader runs at 115200 (or is searched for): each
// download switches the line to its rate, and once it has ended the line goes to the terminal's.
// With "auto" the terminal's rate is found from what the application sends (TerminalRate.h):
// what arrives meanwhile is never shown as text, only what arrives at the rate found.
#pragma once

#include <cstddef>
#include <cstdint>

// A download begins: the line goes to the download's rate (that of the start of the run).
void TerminalBaudDownloadBegins();
// The line is the terminal's (a download ended, or the run has none): the line goes to the
// terminal's rate, or the search for it begins.
void TerminalBaudTerminalBegins();

// True while the terminal's rate is being searched for: what the port gives goes to
// TerminalBaudTake, not to the terminal.
bool TerminalBaudSearching();
void TerminalBaudTake(const uint8_t* bytes, size_t count);
// Milliseconds until the search wants a look without new bytes (-1: none); the look itself.
int64_t TerminalBaudLeftMs();
void TerminalBaudTimer();
