#include "Log.h"

FILE* gLogFs = nullptr;
int gVerbose = 0;
int gDebug = 0;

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
    vfprintf(fs, fmt, args);
    fflush(fs);
}

void LogError(const char* fmt, ...)
{
    LogLineLock line; // the prefix and the message are two writes
    Log("ERROR: ");

    va_list args;
    va_start(args, fmt);
    vLog(fmt, args);
    va_end(args);
}

LogLineLock::LogLineLock() : m_stream(LogStream())
{
    flockfile(m_stream);
}

LogLineLock::~LogLineLock()
{
    funlockfile(m_stream);
}
