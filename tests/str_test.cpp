#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Str.h"

namespace
{

const size_t kBufSize = 10;
const char kFill = '#';

// The buffer as raw bytes, so terminators, zero padding and untouched bytes all show.
std::string Raw(const char* buf)
{
    return std::string(buf, kBufSize);
}

std::string Expected(const char* bytes, size_t count)
{
    std::string text(bytes, count);
    text.resize(kBufSize, kFill);
    return text;
}

} // namespace

TEST(StrMaxCpy, CopiesCutsPadsAndLeavesTheLastByteAlone)
{
    struct Case
    {
        const char* src;
        size_t maxLen;
        const char* bytes; // what the buffer must start with; the rest stays untouched
        size_t count;
    };
    const Case cases[] = {
        {"abc", 1, "\0", 1},
        {"abc", 3, "ab\0", 3},
        {"abc", 4, "abc\0", 4},
        // Shorter than the buffer: zero padding up to maxLen - 1, the last byte not written.
        {"abc", 8, "abc\0\0\0\0", 7},
        {"abcdefg", 8, "abcdefg\0", 8},
        {"abcdefghijk", 8, "abcdefg\0", 8},
        {"", 4, "\0\0\0", 3},
    };
    for (const Case& c : cases)
    {
        char buf[kBufSize];
        memset(buf, kFill, sizeof buf);
        const char* result = StrMaxCpy(buf, c.src, c.maxLen);
        EXPECT_EQ(result, buf) << c.src << " into " << c.maxLen;
        EXPECT_EQ(Raw(buf), Expected(c.bytes, c.count)) << c.src << " into " << c.maxLen;
    }
}

TEST(StrMaxCpy, ZeroLengthTouchesNothingAndReturnsAnEmptyText)
{
    char buf[kBufSize];
    memset(buf, kFill, sizeof buf);
    const char* result = StrMaxCpy(buf, "abc", 0);
    ASSERT_NE(result, buf);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(Raw(buf), Expected("", 0));
}

TEST(StrMaxCat, AppendsWithinTheBuffer)
{
    struct Case
    {
        const char* dst;
        const char* src;
        size_t maxLen;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", "xyz", 4, "abx"},
        {"abc", "xyz", 4, "abc"},
        {"", "xyz", 8, "xyz"},
        {"ab", "xyz", 8, "abxyz"},
        // The text already fills the buffer or more: nothing may be written past it.
        {"abcd", "xyz", 4, "abcd"},
        {"abcdef", "xyz", 4, "abcdef"},
    };
    for (const Case& c : cases)
    {
        char buf[kBufSize];
        memset(buf, kFill, sizeof buf);
        strcpy(buf, c.dst);
        char* result = StrMaxCat(buf, c.src, c.maxLen);
        EXPECT_EQ(result, buf) << c.dst << " + " << c.src;
        EXPECT_STREQ(buf, c.expected) << c.dst << " + " << c.src << " in " << c.maxLen;
        // Nothing beyond maxLen (or beyond the old text, when that is longer) is touched.
        size_t limit = std::max(c.maxLen, strlen(c.dst) + 1);
        for (size_t i = limit; i < kBufSize; ++i)
        {
            EXPECT_EQ(buf[i], kFill) << c.dst << " + " << c.src << " byte " << i;
        }
    }
}
