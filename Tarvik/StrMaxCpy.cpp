#include "Str.h"

#include <cstring>

const char* StrMaxCpy(char* dst, const char* src, size_t maxLen)
{
    if (maxLen == 0)
    {
        // There is no room even for a terminator, so dst cannot be handed back as a text.
        return "";
    }
    if (maxLen == 1)
    {
        dst[0] = '\0';
        return dst;
    }

    strncpy(dst, src, maxLen - 1);
    if (strlen(src) + 1 >= maxLen)
    {
        dst[maxLen - 1] = '\0';
    }
    return dst;
}
