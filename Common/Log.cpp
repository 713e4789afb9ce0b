#include "Log.h"

#include <atomic>
#include <vector>

FILE* gLogFs = nullptr;
int gVerbose = 0;
int gDebug = 0;
bool gLogErrorsOnOwnLine = false;

// Whether the last message ended its line (both threads log).
static std::atomic<bool> sAtLineStart{true};

void LogInit(FILE* logFs)
{
    gLogFs = logFs;
}

void Log(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vLog(fmt, args);
    va_end(args);
}

// A report made before the stream is chosen (a global object's constructor, say) must still
// reach the user.
static FILE* LogStream()
{
    return gLogFs != nullptr ? gLogFs : stderr;
}

void vLog(const char* fmt, va_list args)
{
    FILE* fs = LogStream();
    // Formatted first, so that its last character is known.
    char text[512];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(text, sizeof text, fmt, args);
    if (length >= int(sizeof text))
    {
        std::vector<char> longer(size_t(length) + 1);
        vsnprintf(longer.data(), longer.size(), fmt, again);
        fwrite(longer.data(), 1, size_t(length), fs);
        sAtLineStart = longer[size_t(length) - 1] == '\n';
    }
    else if (length > 0)
    {
        fwrite(text, 1, size_t(length), fs);
        sAtLineStart = text[length - 1] == '\n';
    }
    va_end(again);
    fflush(fs);
}

void LogError(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vLogError(fmt, args);
    va_end(args);
}

void vLogError(const char* fmt, va_list args)
{
    LogLineLock line; // the prefix and the message are two writes
    if (gLogErrorsOnOwnLine && !sAtLineStart)
    {
        Log("\n");
    }
    Log("ERROR: ");
    vLog(fmt, args);
}

void LogEndLine()
{
    LogLineLock line;
    if (!sAtLineStart)
    {
        Log("\n");
    }
}

LogLineLock::LogLineLock() : m_stream(LogStream())
{
    flockfile(m_stream);
}

LogLineLock::~LogLineLock()
{
    funlockfile(m_stream);
}
