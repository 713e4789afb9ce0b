// Target text on the log and in the log file. The screen side needs no lock of its own (the
// log holds its stream for each message); the file's line buffer is shared with Finish,
// which the main thread may call while the reader thread is still showing bytes, so it sits
// behind a mutex that is taken only when a log file was asked for. A signal handler cannot take
// a lock: whoever touches the buffer claims it with an atomic flag as well, and the handler
// writes the buffer only when it wins the claim.

#include "TargetText.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "Clock.h"
#include "FileWrite.h"
#include "Log.h"

namespace
{

// Set by Start before the reader thread exists; read by Show.
bool sColour = true;
bool sRuns = false;
bool sTimestamps = false;
bool sFileWanted = false;

// Touched by the reader thread only (and reset by Start).
bool sAtLineStart = true;
// In runs: the bytes not shown yet, and the stamp of the line that the first of them begins.
uint8_t sRun[TARGET_TEXT_RUN_BUFFER];
size_t sRunUsed = 0;
char sRunStamp[TARGET_TEXT_STAMP_LEN + 1] = "";
// How long the start of a character at the run's end may still wait for its next byte.
Deadline sHold;

std::mutex sFileMutex;
// Held by whoever touches the file's state below: Show and Finish under sFileMutex, or the
// signal handler, which then keeps it for good.
std::atomic<bool> sFileClaimed(false);
static_assert(std::atomic<bool>::is_always_lock_free, "claimed in a signal handler");
// Guarded by sFileMutex and sFileClaimed.
int sFileFd = -1;
std::string sFilePath;
uint8_t sFileBuffer[TARGET_TEXT_FILE_BUFFER];
size_t sFileUsed = 0;

// Holds the message of a failure made under the lock, so that it is logged after the lock is
// let go: the log takes its stream's lock, and the two locks are never held together.
struct FileFailure
{
    char text[512];
    bool happened = false;
};

// A file that cannot be written is given up after one message: a full disk would otherwise
// add an error to every line of target text. Caller holds sFileMutex.
void CloseFile(int err, FileFailure* failure)
{
    if (close(sFileFd) != 0 && err == 0)
    {
        err = errno;
    }
    sFileFd = -1;
    sFileUsed = 0;
    if (err != 0)
    {
        snprintf(failure->text, sizeof failure->text, "Cannot write log file '%s': %s\n",
                 sFilePath.c_str(), strerror(err));
        failure->happened = true;
    }
}

// Caller holds sFileMutex and has an open file.
void WriteBuffer(FileFailure* failure)
{
    int err = WriteWhole(sFileFd, sFileBuffer, sFileUsed);
    sFileUsed = 0;
    if (err != 0)
    {
        CloseFile(err, failure);
    }
}

// Caller holds sFileMutex and has an open file.
void Append(const void* bytes, size_t count, FileFailure* failure)
{
    if (sFileUsed + count > sizeof sFileBuffer)
    {
        WriteBuffer(failure);
        if (sFileFd < 0)
        {
            return;
        }
    }
    memcpy(sFileBuffer + sFileUsed, bytes, count);
    sFileUsed += count;
    if (sFileUsed == sizeof sFileBuffer)
    {
        WriteBuffer(failure);
    }
}

void Report(const FileFailure& failure)
{
    if (failure.happened)
    {
        LogError("%s", failure.text);
    }
}

// The claim on the file's state for one append or one finish, taken under sFileMutex. It fails
// only once a signal handler has taken the file: the program is ending.
class FileClaim
{
  public:
    FileClaim() : m_held(!sFileClaimed.exchange(true)) {}
    ~FileClaim()
    {
        if (m_held)
        {
            sFileClaimed.store(false);
        }
    }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    bool held() const { return m_held; }

  private:
    bool m_held;
};

void FileShow(const char* stamp, uint8_t ch)
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(sFileMutex);
        FileClaim claim;
        if (!claim.held() || sFileFd < 0)
        {
            return;
        }
        if (stamp != nullptr)
        {
            Append(stamp, TARGET_TEXT_STAMP_LEN, &failure);
        }
        if (sFileFd >= 0)
        {
            Append(&ch, 1, &failure);
        }
        if (ch == '\n' && sFileFd >= 0 && sFileUsed > 0)
        {
            WriteBuffer(&failure);
        }
    }
    Report(failure);
}

void PutTwoDigits(char* out, int value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// The bytes at the end of `run` that begin a UTF-8 character and could still be followed by the
// rest of it; 0 when the run ends on a whole character (or on bytes no character begins with).
size_t UnfinishedCharacter(const uint8_t* run, size_t used)
{
    size_t continuations = 0;
    while (continuations < 3 && continuations < used &&
           (run[used - 1 - continuations] & 0xC0) == 0x80)
    {
        ++continuations;
    }
    if (continuations == used)
    {
        return 0;
    }
    uint8_t lead = run[used - 1 - continuations];
    size_t length = (lead & 0xE0) == 0xC0   ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    return continuations + 1 < length ? continuations + 1 : 0;
}

const char kGreen[] = "\x1b[1;32m";
const char kPlain[] = "\x1b[0m";

// Writes `count` bytes to the log as they are, in one message unless they hold a NUL, which
// would end a %s; the log is held throughout.
void LogBytes(const uint8_t* bytes, size_t count)
{
    LogLineLock line;
    for (size_t at = 0; at < count;)
    {
        const void* nul = memchr(bytes + at, '\0', count - at);
        size_t piece =
            nul == nullptr ? count - at : static_cast<const uint8_t*>(nul) - (bytes + at);
        if (piece > 0)
        {
            Log("%.*s", static_cast<int>(piece), reinterpret_cast<const char*>(bytes + at));
        }
        if (nul != nullptr)
        {
            Log("%c", '\0');
            piece += 1;
        }
        at += piece;
    }
}

// Shows the first `count` bytes of the run, after its line's stamp if it begins one, in one pair
// of colour codes and in one message, so that no line of the program's own lands between the
// stamp and the text; the rest is kept for later.
void ShowRun(size_t count)
{
    if (count > 0)
    {
        // Reader thread only, like the run; the bound is the stamp, the codes and a full run.
        static char message[TARGET_TEXT_STAMP_LEN + sizeof sRun + 16];
        size_t used = strlen(sRunStamp);
        memcpy(message, sRunStamp, used);
        if (sColour)
        {
            memcpy(message + used, kGreen, sizeof kGreen - 1);
            used += sizeof kGreen - 1;
        }
        memcpy(message + used, sRun, count);
        used += count;
        if (sColour)
        {
            memcpy(message + used, kPlain, sizeof kPlain - 1);
            used += sizeof kPlain - 1;
        }
        LogBytes(reinterpret_cast<const uint8_t*>(message), used);
        sRunStamp[0] = '\0';
    }
    memmove(sRun, sRun + count, sRunUsed - count);
    sRunUsed -= count;
}

// A line's stamp goes in front of its first byte, outside the colour codes: the run before it is
// shown first.
void GatherIntoRun(const char* stamp, uint8_t ch)
{
    if (stamp != nullptr)
    {
        ShowRun(sRunUsed);
        memcpy(sRunStamp, stamp, sizeof sRunStamp);
    }
    else if (sRunUsed == sizeof sRun)
    {
        ShowRun(sRunUsed - UnfinishedCharacter(sRun, sRunUsed));
    }
    sRun[sRunUsed++] = ch;
    // Whatever its next byte was waiting for has come.
    sHold.Cancel();
}

} // namespace

void TargetTextFormatStamp(const timespec& when, char* out)
{
    time_t seconds = when.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    // Truncated, not rounded: 999.6 ms is still the same second.
    long millis = when.tv_nsec / 1000000;
    millis = millis < 0 ? 0 : (millis > 999 ? 999 : millis);
    PutTwoDigits(out, local.tm_hour);
    out[2] = ':';
    PutTwoDigits(out + 3, local.tm_min);
    out[5] = ':';
    PutTwoDigits(out + 6, local.tm_sec);
    out[8] = '.';
    out[9] = static_cast<char>('0' + millis / 100);
    PutTwoDigits(out + 10, static_cast<int>(millis % 100));
    out[12] = ' ';
    out[TARGET_TEXT_STAMP_LEN] = '\0';
}

bool TargetTextStart(const TargetTextSettings& settings)
{
    // No other thread runs yet: a claim that a signal's finish kept is void.
    sFileClaimed.store(false);
    TargetTextFinish();
    sColour = settings.colour;
    sRuns = settings.runs;
    sTimestamps = settings.timestamps;
    sAtLineStart = true;
    sRunUsed = 0;
    sHold.Cancel();
    sFileWanted = false;
    if (settings.logPath == nullptr)
    {
        return true;
    }
    // O_APPEND keeps the lines of earlier runs and of anyone else appending to the same file;
    // a directory is refused by the open itself (EISDIR).
    int fd = open(settings.logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
    {
        fprintf(stderr, "Cannot open log file '%s': %s\n", settings.logPath, strerror(errno));
        return false;
    }
    std::lock_guard<std::mutex> hold(sFileMutex);
    sFileFd = fd;
    sFilePath = settings.logPath;
    sFileUsed = 0;
    sFileWanted = true;
    return true;
}

void TargetTextShow(uint8_t ch)
{
    char stamp[TARGET_TEXT_STAMP_LEN + 1] = "";
    bool stamped = sTimestamps && sAtLineStart;
    if (stamped)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        TargetTextFormatStamp(now, stamp);
    }
    // Only LF ends a line: a CR alone redraws the line it is on, and the CR of a CR LF is
    // still part of the line that the LF ends.
    sAtLineStart = ch == '\n';

    if (sRuns)
    {
        GatherIntoRun(stamped ? stamp : nullptr, ch);
    }
    else if (sColour)
    {
        // One message per byte, so that no line of the program's own lands between the stamp
        // and the character.
        Log("%s\x1b[1;32m%c\x1b[0m", stamp, ch);
    }
    else
    {
        Log("%s%c", stamp, ch);
    }
    if (sFileWanted)
    {
        FileShow(stamped ? stamp : nullptr, ch);
    }
}

void TargetTextFlush()
{
    if (!sRuns)
    {
        return;
    }
    size_t held = UnfinishedCharacter(sRun, sRunUsed);
    if (held > 0 && !sHold.Armed())
    {
        sHold.Arm(TARGET_TEXT_HOLD_MS);
    }
    else if (held > 0 && sHold.Passed())
    {
        // Its next byte did not come: what came is shown as it is.
        held = 0;
    }
    if (held == 0)
    {
        sHold.Cancel();
    }
    ShowRun(sRunUsed - held);
}

int64_t TargetTextPendingMs()
{
    return sRuns ? sHold.LeftMs() : -1;
}

void TargetTextFinish()
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(sFileMutex);
        FileClaim claim;
        if (!claim.held() || sFileFd < 0)
        {
            return;
        }
        int err = WriteWhole(sFileFd, sFileBuffer, sFileUsed);
        CloseFile(err, &failure);
    }
    Report(failure);
}

void TargetTextFinishFromSignal()
{
    // The signal may have come in the middle of an append, on this thread or another: then the
    // buffer is not whole, and the claim is not won.
    bool expected = false;
    if (!sFileClaimed.compare_exchange_strong(expected, true))
    {
        return;
    }
    if (sFileFd >= 0)
    {
        WriteWhole(sFileFd, sFileBuffer, sFileUsed);
        sFileUsed = 0;
    }
    // The claim is kept: the program ends, and a byte appended now would never be written.
}
