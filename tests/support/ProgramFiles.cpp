#include "ProgramFiles.h"

#include <algorithm>
#include <cstdio>

Bytes ProgramBytes(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<uint8_t>(seed ^ (i * 13) ^ (i >> 8));
    }
    return bytes;
}

std::string IntelHex(uint16_t address, const Bytes& data, size_t recordSize)
{
    std::string text;
    char piece[8];
    for (size_t at = 0; at < data.size(); at += recordSize)
    {
        size_t count = std::min(recordSize, data.size() - at);
        uint16_t recordAddress = static_cast<uint16_t>(address + at);
        Bytes record = {static_cast<uint8_t>(count), static_cast<uint8_t>(recordAddress >> 8),
                        static_cast<uint8_t>(recordAddress & 0xFF), 0x00};
        record.insert(record.end(), data.begin() + at, data.begin() + at + count);
        uint8_t sum = 0;
        text += ':';
        for (uint8_t byte : record)
        {
            snprintf(piece, sizeof piece, "%02X", byte);
            text += piece;
            sum = static_cast<uint8_t>(sum + byte);
        }
        snprintf(piece, sizeof piece, "%02X\n", static_cast<uint8_t>(-sum));
        text += piece;
    }
    return text + ":00000001FF\n";
}

std::string Green(const std::string& text)
{
    std::string shown;
    for (char ch : text)
    {
        shown += "\x1b[1;32m";
        shown += ch;
        shown += "\x1b[0m";
    }
    return shown;
}
