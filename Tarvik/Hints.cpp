#include "Hints.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "Log.h"

bool HintsWanted()
{
    return isatty(STDERR_FILENO) == 1;
}

void WriteHint(const char* fmt, ...)
{
    if (!HintsWanted())
    {
        return;
    }
    if (gLogFs != nullptr && isatty(fileno(gLogFs)) == 1)
    {
        LogEndLine();
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}
