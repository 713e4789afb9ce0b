// Bounded string copies that always leave a terminated result in the buffer.
#pragma once

#include <cstddef>

// maxLen is the size of dst in bytes, terminator included.
const char* StrMaxCpy(char* dst, const char* src, size_t maxLen);
char* StrMaxCat(char* dst, const char* src, size_t maxLen);
