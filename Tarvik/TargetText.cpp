// Target text on the log and in the log file. The screen side needs no lock of its own (the
// log holds its stream for each message); the file's line buffer is shared with Finish,
// which the main thread may call while the reader thread is still showing bytes, so it sits
// behind a mutex that is taken only when a log file was asked for. A signal handler cannot take
// a lock: whoever touches the buffer claims it with an atomic flag as well, and the handler
// writes the buffer only when it wins the claim.

#include "TargetText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "BoardLog.h"
#include "FileWrite.h"

static_assert(std::atomic<bool>::is_always_lock_free, "claimed in a signal handler");

// Holds the message of a failure made under the lock, so that it is logged after the lock is
// let go: the log takes its stream's lock, and the two locks are never held together.
struct TargetText::FileFailure
{
    char text[512];
    bool happened = false;
};

// The claim on the file's state for one append or one finish, taken under m_fileMutex. It fails
// only once a signal handler has taken the file: the program is ending.
class TargetText::FileClaim
{
  public:
    explicit FileClaim(std::atomic<bool>& claimed)
        : m_claimed(claimed), m_held(!claimed.exchange(true))
    {
    }
    ~FileClaim()
    {
        if (m_held)
        {
            m_claimed.store(false);
        }
    }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    bool held() const { return m_held; }

  private:
    std::atomic<bool>& m_claimed;
    bool m_held;
};

namespace
{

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

} // namespace

// A file that cannot be written is given up after one message: a full disk would otherwise
// add an error to every line of target text. Caller holds m_fileMutex.
void TargetText::CloseFile(int err, FileFailure* failure)
{
    if (close(m_fileFd) != 0 && err == 0)
    {
        err = errno;
    }
    m_fileFd = -1;
    m_fileUsed = 0;
    if (err != 0)
    {
        snprintf(failure->text, sizeof failure->text, "Cannot write log file '%s': %s\n",
                 m_filePath.c_str(), strerror(err));
        failure->happened = true;
    }
}

// Caller holds m_fileMutex and has an open file.
void TargetText::WriteBuffer(FileFailure* failure)
{
    int err = WriteWhole(m_fileFd, m_fileBuffer, m_fileUsed);
    m_fileUsed = 0;
    if (err != 0)
    {
        CloseFile(err, failure);
    }
}

// Caller holds m_fileMutex and has an open file.
void TargetText::Append(const void* bytes, size_t count, FileFailure* failure)
{
    if (m_fileUsed + count > sizeof m_fileBuffer)
    {
        WriteBuffer(failure);
        if (m_fileFd < 0)
        {
            return;
        }
    }
    memcpy(m_fileBuffer + m_fileUsed, bytes, count);
    m_fileUsed += count;
    if (m_fileUsed == sizeof m_fileBuffer)
    {
        WriteBuffer(failure);
    }
}

void TargetText::Report(const FileFailure& failure)
{
    if (failure.happened)
    {
        m_log.Error("%s", failure.text);
    }
}

void TargetText::FileShow(const char* stamp, uint8_t ch)
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(m_fileMutex);
        FileClaim claim(m_fileClaimed);
        if (!claim.held() || m_fileFd < 0)
        {
            return;
        }
        if (stamp != nullptr)
        {
            Append(stamp, TARGET_TEXT_STAMP_LEN, &failure);
        }
        if (m_fileFd >= 0)
        {
            Append(&ch, 1, &failure);
        }
        if (ch == '\n' && m_fileFd >= 0 && m_fileUsed > 0)
        {
            WriteBuffer(&failure);
        }
    }
    Report(failure);
}

// Shows the first `count` bytes of the run, after its line's stamp if it begins one, in one pair
// of colour codes and in one message, so that no line of the program's own lands between the
// stamp and the text; the rest is kept for later.
void TargetText::ShowRun(size_t count)
{
    if (count > 0)
    {
        size_t used = strlen(m_runStamp);
        memcpy(m_message, m_runStamp, used);
        if (m_colour)
        {
            memcpy(m_message + used, kGreen, sizeof kGreen - 1);
            used += sizeof kGreen - 1;
        }
        memcpy(m_message + used, m_run, count);
        used += count;
        if (m_colour)
        {
            memcpy(m_message + used, kPlain, sizeof kPlain - 1);
            used += sizeof kPlain - 1;
        }
        m_log.Bytes(m_message, used);
        m_runStamp[0] = '\0';
    }
    memmove(m_run, m_run + count, m_runUsed - count);
    m_runUsed -= count;
}

// A line's stamp goes in front of its first byte, outside the colour codes: the run before it is
// shown first.
void TargetText::GatherIntoRun(const char* stamp, uint8_t ch)
{
    if (stamp != nullptr)
    {
        ShowRun(m_runUsed);
        memcpy(m_runStamp, stamp, sizeof m_runStamp);
    }
    else if (m_runUsed == sizeof m_run)
    {
        ShowRun(m_runUsed - UnfinishedCharacter(m_run, m_runUsed));
    }
    m_run[m_runUsed++] = ch;
    // Whatever its next byte was waiting for has come.
    m_hold.Cancel();
}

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

bool TargetText::Start(const TargetTextSettings& settings)
{
    // No other thread runs yet: a claim that a signal's finish kept is void.
    m_fileClaimed.store(false);
    Finish();
    m_colour = settings.colour;
    m_runs = settings.runs;
    m_timestamps = settings.timestamps;
    m_atLineStart = true;
    m_runUsed = 0;
    m_hold.Cancel();
    m_fileWanted = false;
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
    std::lock_guard<std::mutex> hold(m_fileMutex);
    m_fileFd = fd;
    m_filePath = settings.logPath;
    m_fileUsed = 0;
    m_fileWanted = true;
    return true;
}

void TargetText::Show(uint8_t ch)
{
    char stamp[TARGET_TEXT_STAMP_LEN + 1] = "";
    bool stamped = m_timestamps && m_atLineStart;
    if (stamped)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        TargetTextFormatStamp(now, stamp);
    }
    // Only LF ends a line: a CR alone redraws the line it is on, and the CR of a CR LF is
    // still part of the line that the LF ends.
    m_atLineStart = ch == '\n';

    if (m_runs)
    {
        GatherIntoRun(stamped ? stamp : nullptr, ch);
    }
    else if (m_colour)
    {
        // One message per byte, so that no line of the program's own lands between the stamp
        // and the character.
        m_log.Print("%s\x1b[1;32m%c\x1b[0m", stamp, ch);
    }
    else
    {
        m_log.Print("%s%c", stamp, ch);
    }
    if (m_fileWanted)
    {
        FileShow(stamped ? stamp : nullptr, ch);
    }
}

void TargetText::Flush()
{
    if (!m_runs)
    {
        return;
    }
    size_t held = UnfinishedCharacter(m_run, m_runUsed);
    if (held > 0 && !m_hold.Armed())
    {
        m_hold.Arm(TARGET_TEXT_HOLD_MS);
    }
    else if (held > 0 && m_hold.Passed())
    {
        // Its next byte did not come: what came is shown as it is.
        held = 0;
    }
    if (held == 0)
    {
        m_hold.Cancel();
    }
    ShowRun(m_runUsed - held);
}

int64_t TargetText::PendingMs() const
{
    return m_runs ? m_hold.LeftMs() : -1;
}

void TargetText::Finish()
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(m_fileMutex);
        FileClaim claim(m_fileClaimed);
        if (!claim.held() || m_fileFd < 0)
        {
            return;
        }
        int err = WriteWhole(m_fileFd, m_fileBuffer, m_fileUsed);
        CloseFile(err, &failure);
    }
    Report(failure);
}

void TargetText::FinishFromSignal()
{
    // The signal may have come in the middle of an append, on this thread or another: then the
    // buffer is not whole, and the claim is not won.
    bool expected = false;
    if (!m_fileClaimed.compare_exchange_strong(expected, true))
    {
        return;
    }
    if (m_fileFd >= 0)
    {
        WriteWhole(m_fileFd, m_fileBuffer, m_fileUsed);
        m_fileUsed = 0;
    }
    // The claim is kept: the program ends, and a byte appended now would never be written.
}
