/*
 * Logs memory in rows of up to 16 bytes, as hex and then as text.
 */
#include "HexDump.h"

#include "Log.h"

bool IsPrintable(uint8_t ch)
{
    return ch >= 0x20 && ch <= 0x7E;
}

static void DumpLine(const char* prefix, uint32_t address, const uint8_t* bytes, uint32_t count)
{
    // Held until the newline, since many Log() calls make up one row.
    LogLineLock line;
    Log("%s: %04x: ", prefix, address);
    for (uint32_t i = 0; i < 16; ++i)
    {
        if (i < count)
        {
            Log("%02X ", bytes[i]);
        }
        else
        {
            // As wide as one hex byte, so a short row's text stays aligned.
            Log("   ");
        }
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        Log("%c", IsPrintable(bytes[i]) ? bytes[i] : '.');
    }
    Log("\n");
}

void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(inData);
    for (uint32_t byteOffset = 0; byteOffset < numBytes; byteOffset += 16)
    {
        uint32_t left = numBytes - byteOffset;
        // 20 bytes from 0x100 give 16 at 0100 and 4 at 0110.
        DumpLine(prefix, address + byteOffset, bytes + byteOffset, left < 16 ? left : 16);
    }
}
