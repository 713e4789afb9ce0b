// The target's plain text: shown on the log in bright green (or plain), optionally with a
// local time stamp at the start of every line, and optionally appended to a log file. By
// default every byte is shown at once in its own colour pair; in runs, the bytes of a block
// share one pair, and a UTF-8 character is never cut in two.
#pragma once

#include <cstdint>
#include <ctime>

struct TargetTextSettings
{
    bool colour = true;            // bright-green codes around the text
    bool runs = false;             // one pair of codes around each run, not each character
    bool timestamps = false;       // "HH:MM:SS.mmm " before the first character of every line
    const char* logPath = nullptr; // appended to, line by line, as received; copied by Start
};

enum
{
    TARGET_TEXT_STAMP_LEN = 13, // "HH:MM:SS.mmm ", the blank included
    // A line is written to the log file at its LF, or in pieces of this size when it is
    // longer; a crash loses at most what the buffer holds.
    TARGET_TEXT_FILE_BUFFER = 4096,
    // In runs: the most a run holds before it is shown (more than a block of the reader's), and
    // how long the start of a UTF-8 character at a run's end waits for the rest of it: longer
    // than three bytes take at 300 baud and than a USB adapter holds bytes back, short against
    // a person's reading.
    TARGET_TEXT_RUN_BUFFER = 1024,
    TARGET_TEXT_HOLD_MS = 100
};

// Takes the settings for the run and opens the log file (appending, created 0666 before the
// umask). False, after a message on standard error naming the file and the reason, when the
// file cannot be opened. Call it before the reader thread starts; a file left open by an
// earlier Start is finished first. Without a call every byte is shown in colour, unstamped.
bool TargetTextStart(const TargetTextSettings& settings);

// One byte of target text. Called by the reader thread only. In runs, it is shown at the next
// Flush; the log file gets it at once either way.
void TargetTextShow(uint8_t ch);

// In runs: shows what came since the last call as one run, all but the start of a UTF-8
// character at its end, which waits for its next byte until TargetTextPendingMs has run out.
// Called by the reader thread after each block it read, and when that time has run out; does
// nothing otherwise.
void TargetTextFlush();

// How long a held start of a character may still wait for its next byte: -1 when none is held.
// Reader thread only, like Flush.
int64_t TargetTextPendingMs();

// Writes the partial line to the log file and closes it; later bytes are still shown but no
// longer logged. Safe from any thread while the reader thread runs, and safe to call twice;
// not from a signal handler, since it takes the lock that Show may hold.
void TargetTextFinish();

// The same for a signal that ends the program: the partial line is written unless the signal came
// in the middle of an append (then that line is lost), nothing is appended after it, and the
// file is left for the kernel to close. Async-signal-safe: it takes no lock.
void TargetTextFinishFromSignal();

// The stamp for a moment, in local time, milliseconds truncated; out gets
// TARGET_TEXT_STAMP_LEN characters and a terminating NUL.
void TargetTextFormatStamp(const timespec& when, char* out);
