// CRC-8 with polynomial x^8+x^2+x+1, initial value 0 (the SMBus packet error code).
#pragma once

#include <cstdint>

uint8_t Crc8(uint8_t inCrc, uint8_t inData);
