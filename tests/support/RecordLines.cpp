/*
 * Builds Intel HEX and S-record lines from their binary fields. Ihex() and Srec() each lay the
 * record out as bytes, add those bytes up for the checksum and let HexDigits() turn the result
 * into text.
 */
#include "RecordLines.h"

std::string HexDigits(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

Bytes Sequence(size_t count, uint8_t first, uint8_t step)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; i++)
    {
        bytes[i] = static_cast<uint8_t>(first + i * step);
    }
    return bytes;
}

std::string Ihex(uint16_t address, uint8_t type, const Bytes& data)
{
    Bytes record = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address), type};
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : record)
    {
        sum += b;
    }
    // Added to the other bytes, the checksum makes zero modulo 256: bytes 00 00 00 01 give FF.
    record.push_back(static_cast<uint8_t>(0x100 - sum));
    return ":" + HexDigits(record);
}

std::string Srec(char type, uint32_t address, const Bytes& data)
{
    size_t addressLength = type == '2' || type == '8' ? 3 : type == '3' || type == '7' ? 4 : 2;
    // The length counts address, data and checksum: 3 for an S9 without data.
    Bytes record = {static_cast<uint8_t>(addressLength + data.size() + 1)};
    for (size_t i = addressLength; i > 0; i--)
    {
        record.push_back(static_cast<uint8_t>(address >> (8 * (i - 1))));
    }
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : record)
    {
        sum += b;
    }
    // One's complement of a sum that includes the length byte: 03 00 00 gives FC.
    record.push_back(static_cast<uint8_t>(~sum));
    return std::string("S") + type + HexDigits(record);
}
