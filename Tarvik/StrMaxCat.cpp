/*
 * Appends by handing StrMaxCpy the space left after dst's existing text.
 */
#include "Str.h"

#include <cstring>

char* StrMaxCat(char* dst, const char* src, size_t maxLen)
{
    size_t dstLen = strlen(dst);
    if (dstLen < maxLen)
    {
        StrMaxCpy(dst + dstLen, src, maxLen - dstLen);
    }
    return dst;
}
