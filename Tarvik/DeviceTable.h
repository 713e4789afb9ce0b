// The AVR chips this program knows, whatever protocol reaches them: one table of parts with
// their signatures, flash and page sizes and boot sections, which every engine consults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "State.h"

// The AVR architectures of the chips in the table, numbered as an ELF file's e_flags number them.
enum : uint8_t
{
    FAMILY_AVR4 = 4,
    FAMILY_AVR5 = 5,
    FAMILY_AVR51 = 51,
    FAMILY_AVR6 = 6,
};

struct DeviceMap
{
    uint8_t signature[3]; // in the order the chip's signature bytes are numbered
    // bootSize is the largest boot section the fuses can choose.
    DeviceInfo deviceInfo;
    // The smallest boot section (0 for a chip without one, where a bootloader may sit anywhere).
    uint32_t smallestBootSize;
    uint32_t eepromSize;
    // The AVR architecture avr-gcc builds for the chip (see AvrFamily).
    uint8_t avrFamily;
};

extern const DeviceMap gDeviceMap[];
extern const size_t gNumDeviceMapEntries;

// The row of the chip with this three-byte signature; null for a chip not in the table.
const DeviceMap* LookupDevice(const uint8_t* signature);

// The row of the chip urboot names by this MCU id; null for an id of a chip not in the table.
const DeviceMap* LookupDeviceByUrbootId(unsigned mcuId);

// The chip a bootloader's signature names: with -v its signature, then "Found: <name>", or the
// error line of a signature no row has (null then).
class BoardLog;
const DeviceMap* IdentifyChip(BoardLog& log, const uint8_t* signature);

// With -v, the signature as a bootloader gave it (IdentifyChip says it too).
void LogSignature(BoardLog& log, const uint8_t* signature);

// An AVR architecture as avr-gcc names it (avr5, the -mmcu of a whole family) and numbers it in
// the EF_AVR_MACH bits of an ELF file's e_flags. Code built for one does not run on a chip of
// another: the vectors, the return addresses and the instructions differ.
struct AvrFamily
{
    uint8_t number;
    const char* name;    // "avr5"
    const char* example; // a chip of it, "ATmega328P"
};

// The family with this number; null for a number no family has (0 among them: none is known).
const AvrFamily* LookUpAvrFamily(unsigned number);
