// ELF files made by hand for the tests: an executable AVR program with the program headers a
// test asks for, and the little-endian stores to change one afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <vector>

#include "RecordLines.h"

void Put16(Bytes& bytes, size_t at, uint32_t value);
void Put32(Bytes& bytes, size_t at, uint32_t value);

struct ProgramHeader
{
    uint32_t address; // physical and virtual alike
    Bytes data;
    uint32_t type = PT_LOAD;
    uint32_t memSize = 0; // 0: as much as the data
};

// A 32-bit little-endian executable for the AVR: its header, the program headers, then each
// header's data in turn.
Bytes MakeElf(const std::vector<ProgramHeader>& headers);
