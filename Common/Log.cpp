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

void vLog(const char* fmt, va_list args)
{
    // A report made before the stream is chosen (a global object's constructor, say) must
    // still reach the user.
    FILE* fs = gLogFs != nullptr ? gLogFs : stderr;
    vfprintf(fs, fmt, args);
    fflush(fs);
}

void LogError(const char* fmt, ...)
{
    Log("ERROR: ");

    va_list args;
    va_start(args, fmt);
    vLog(fmt, args);
    va_end(args);
}
