// Target text on the log and in the log file. The screen side needs no lock of its own (the
// log holds its stream for each message); the file's line buffer is shared with Finish,
// which the main thread may call while the reader thread is still showing bytes, so it sits
// behind a mutex that is taken only when a log file was asked for.

#include "TargetText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "FileWrite.h"
#include "Log.h"

namespace
{

// Set by Start before the reader thread exists; read by Show.
bool sColour = true;
bool sTimestamps = false;
bool sFileWanted = false;

// Touched by Show only (and reset by Start).
bool sAtLineStart = true;

std::mutex sFileMutex;
// Guarded by sFileMutex.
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

void FileShow(const char* stamp, uint8_t ch)
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(sFileMutex);
        if (sFileFd < 0)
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
    TargetTextFinish();
    sColour = settings.colour;
    sTimestamps = settings.timestamps;
    sAtLineStart = true;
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

    // One message per byte, so that no line of the program's own lands between the stamp and
    // the character.
    if (sColour)
    {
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

void TargetTextFinish()
{
    FileFailure failure;
    {
        std::lock_guard<std::mutex> hold(sFileMutex);
        if (sFileFd < 0)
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
    // Only a try: the signal may have come on a thread that holds the lock.
    if (!sFileMutex.try_lock())
    {
        return;
    }
    if (sFileFd >= 0)
    {
        WriteWhole(sFileFd, sFileBuffer, sFileUsed);
        sFileUsed = 0;
    }
    sFileMutex.unlock();
}
