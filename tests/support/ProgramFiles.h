// Small helpers shared by the end-to-end tests: program images, program files, and the way
// target text looks in the log.
#pragma once

#include <cstdint>
#include <string>

#include "Pty.h"

// `count` bytes of a recognisable, non-repeating pattern.
Bytes ProgramBytes(size_t count, uint8_t seed = 0xA5);

// Intel HEX data records of up to `recordSize` bytes from `address` on (the address must stay
// below 64 KiB), then the end-of-file record.
std::string IntelHex(uint16_t address, const Bytes& data, size_t recordSize = 16);

// Target text as the log shows it: each character in its own bright-green colour pair.
std::string Green(const std::string& text);
