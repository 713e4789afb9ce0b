// The AVR chips this program knows, whatever protocol reaches them: one table of parts with
// their signatures, flash and page sizes and boot sections, which every engine consults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "State.h"

struct DeviceMap
{
    uint8_t signature[3]; // in the order the chip's signature bytes are numbered
    // bootSize is the largest boot section the fuses can choose.
    DeviceInfo deviceInfo;
    // The smallest boot section (0 for a chip without one, where a bootloader may sit anywhere).
    uint32_t smallestBootSize;
    uint32_t eepromSize;
};

extern const DeviceMap gDeviceMap[];
extern const size_t gNumDeviceMapEntries;

// The row of the chip with this three-byte signature; null for a chip not in the table.
const DeviceMap* LookupDevice(const uint8_t* signature);

// The chip a bootloader's signature names: with -v its signature, then "Found: <name>", or the
// error line of a signature no row has (null then).
class BoardLog;
const DeviceMap* IdentifyChip(BoardLog& log, const uint8_t* signature);

// With -v, the signature as a bootloader gave it (IdentifyChip says it too).
void LogSignature(BoardLog& log, const uint8_t* signature);
