// The target's plain text: shown on the log in bright green (or plain), optionally with a
// local time stamp at the start of every line, and optionally appended to a log file. By
// default every byte is shown at once in its own colour pair; in runs, the bytes of a block
// share one pair, and a UTF-8 character is never cut in two.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "Clock.h"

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

class BoardLog;

// One board's target text: what it shows, how, and its log file.
class TargetText
{
  public:
    explicit TargetText(BoardLog& log) : m_log(log) {}
    ~TargetText() { Finish(); }
    TargetText(const TargetText&) = delete;
    TargetText& operator=(const TargetText&) = delete;

    // Takes the settings for the run and opens the log file (appending, created 0666 before the
    // umask). False, after a message on standard error naming the file and the reason, when the
    // file cannot be opened. Call it before the reader thread starts; a file left open by an
    // earlier Start is finished first. Without a call every byte is shown in colour, unstamped.
    bool Start(const TargetTextSettings& settings);

    // One byte of target text. Called by the reader thread only. In runs, it is shown at the next
    // Flush; the log file gets it at once either way.
    void Show(uint8_t ch);

    // In runs: shows what came since the last call as one run, all but the start of a UTF-8
    // character at its end, which waits for its next byte until PendingMs has run out. Called by
    // the reader thread after each block it read, and when that time has run out; does nothing
    // otherwise.
    void Flush();

    // How long a held start of a character may still wait for its next byte: -1 when none is
    // held. Reader thread only, like Flush.
    int64_t PendingMs() const;

    // Writes the partial line to the log file and closes it; later bytes are still shown but no
    // longer logged. Safe from any thread while the reader thread runs, and safe to call twice;
    // not from a signal handler, since it takes the lock that Show may hold.
    void Finish();

    // The same for a signal that ends the program: the partial line is written unless the signal
    // came in the middle of an append (then that line is lost), nothing is appended after it,
    // and the file is left for the kernel to close. Async-signal-safe: it takes no lock.
    void FinishFromSignal();

  private:
    struct FileFailure;
    class FileClaim;

    void CloseFile(int err, FileFailure* failure);
    void WriteBuffer(FileFailure* failure);
    void Append(const void* bytes, size_t count, FileFailure* failure);
    void Report(const FileFailure& failure);
    void FileShow(const char* stamp, uint8_t ch);
    void ShowRun(size_t count);
    void GatherIntoRun(const char* stamp, uint8_t ch);

    BoardLog& m_log;

    // Set by Start before the reader thread exists; read by Show.
    bool m_colour = true;
    bool m_runs = false;
    bool m_timestamps = false;
    bool m_fileWanted = false;

    // Touched by the reader thread only (and reset by Start).
    bool m_atLineStart = true;
    // In runs: the bytes not shown yet, and the stamp of the line that the first of them begins.
    uint8_t m_run[TARGET_TEXT_RUN_BUFFER];
    size_t m_runUsed = 0;
    char m_runStamp[TARGET_TEXT_STAMP_LEN + 1] = "";
    // How long the start of a character at the run's end may still wait for its next byte.
    Deadline m_hold;
    // What ShowRun writes: the stamp, the codes and a full run.
    char m_message[TARGET_TEXT_STAMP_LEN + TARGET_TEXT_RUN_BUFFER + 16];

    std::mutex m_fileMutex;
    // Held by whoever touches the file's state below: Show and Finish under m_fileMutex, or the
    // signal handler, which then keeps it for good.
    std::atomic<bool> m_fileClaimed{false};
    // Guarded by m_fileMutex and m_fileClaimed.
    int m_fileFd = -1;
    std::string m_filePath;
    uint8_t m_fileBuffer[TARGET_TEXT_FILE_BUFFER];
    size_t m_fileUsed = 0;
};

// The stamp for a moment, in local time, milliseconds truncated; out gets
// TARGET_TEXT_STAMP_LEN characters and a terminating NUL.
void TargetTextFormatStamp(const timespec& when, char* out);
