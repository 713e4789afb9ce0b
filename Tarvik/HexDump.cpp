#include "HexDump.h"

#include <cstdio>
#include <string>

#include "BoardLog.h"

bool IsPrintable(uint8_t ch)
{
    return ch >= 0x20 && ch <= 0x7E;
}

// One line of the dump, written in one message so that another thread's line cannot land
// inside it.
static void DumpLine(BoardLog& log, const char* prefix, uint32_t address, const uint8_t* bytes,
                     uint32_t count)
{
    char piece[8];
    std::string line;
    for (uint32_t i = 0; i < 16; ++i)
    {
        if (i < count)
        {
            snprintf(piece, sizeof piece, "%02X ", bytes[i]);
            line += piece;
        }
        else
        {
            line += "   ";
        }
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        line += static_cast<char>(IsPrintable(bytes[i]) ? bytes[i] : '.');
    }
    log.Print("%s: %04x: %s\n", prefix, address, line.c_str());
}

void DumpMem(BoardLog& log, const char* prefix, uint32_t address, const void* inData,
             uint32_t numBytes)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(inData);
    for (uint32_t byteOffset = 0; byteOffset < numBytes; byteOffset += 16)
    {
        uint32_t left = numBytes - byteOffset;
        DumpLine(log, prefix, address + byteOffset, bytes + byteOffset, left < 16 ? left : 16);
    }
}

void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes)
{
    BoardLog processLog;
    DumpMem(processLog, prefix, address, inData, numBytes);
}
