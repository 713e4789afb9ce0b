// The target's plain text: shown on the log in bright green (or plain), optionally with a
// local time stamp at the start of every line, and optionally appended to a log file.
#pragma once

#include <cstdint>
#include <ctime>

struct TargetTextSettings
{
    bool colour = true;            // each character in its own pair of bright-green codes
    bool timestamps = false;       // "HH:MM:SS.mmm " before the first character of every line
    const char* logPath = nullptr; // appended to, line by line, as received; copied by Start
};

enum
{
    TARGET_TEXT_STAMP_LEN = 13, // "HH:MM:SS.mmm ", the blank included
    // A line is written to the log file at its LF, or in pieces of this size when it is
    // longer; a crash loses at most what the buffer holds.
    TARGET_TEXT_FILE_BUFFER = 4096
};

// Takes the settings for the run and opens the log file (appending, created 0666 before the
// umask). False, after a message on standard error naming the file and the reason, when the
// file cannot be opened. Call it before the reader thread starts; a file left open by an
// earlier Start is finished first. Without a call every byte is shown in colour, unstamped.
bool TargetTextStart(const TargetTextSettings& settings);

// One byte of target text. Called by the reader thread only.
void TargetTextShow(uint8_t ch);

// Writes the partial line to the log file and closes it; later bytes are still shown but no
// longer logged. Safe from any thread while the reader thread runs, and safe to call twice;
// not from a signal handler, since it takes the lock that Show may hold.
void TargetTextFinish();

// The same for a signal that ends the program: the partial line is written when the lock is
// free (when the signal came in the middle of a byte's append, that byte's line is lost) and the
// file is left for the kernel to close. Async-signal-safe.
void TargetTextFinishFromSignal();

// The stamp for a moment, in local time, milliseconds truncated; out gets
// TARGET_TEXT_STAMP_LEN characters and a terminating NUL.
void TargetTextFormatStamp(const timespec& when, char* out);
