// A hex dump of a byte block through the log, 16 bytes a line: the offset, the bytes in hex,
// then the printable ones as characters.
#pragma once

#include <cstdint>

// A byte that dumps and traces show as itself: printable ASCII.
bool IsPrintable(uint8_t ch);

class BoardLog;

// The dump through the process log, and through a board's.
void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes);
void DumpMem(BoardLog& log, const char* prefix, uint32_t address, const void* inData,
             uint32_t numBytes);
