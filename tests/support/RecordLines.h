// Program-file records built from their bytes the way a file holds them: upper-case hex digits
// and a correct checksum, with no line end, so that a test chooses what follows each record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Two upper-case hex digits per byte, nothing between them.
std::string HexDigits(const Bytes& bytes);

// `count` bytes from `first` on, each `step` above the one before, wrapping at 256.
Bytes Sequence(size_t count, uint8_t first = 0, uint8_t step = 1);

// An Intel HEX record of any type.
std::string Ihex(uint16_t address, uint8_t type, const Bytes& data);

// An S-record of any type; the type digit fixes the address size: three bytes for S2 and S8,
// four for S3 and S7, two for every other digit.
std::string Srec(char type, uint32_t address, const Bytes& data);
