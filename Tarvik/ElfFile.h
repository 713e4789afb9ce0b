// AVR programs in ELF files, as the compiler writes them beside their Intel HEX: the flash
// bytes are the data of the loadable program headers at their physical (load) addresses,
// which is .text followed by the initial values of .data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FileInfo;

// True when `bytes` begin with the ELF magic, which is ELF_MAGIC_SIZE bytes: such a file is
// read as ELF, whatever follows.
enum
{
    ELF_MAGIC_SIZE = 4
};
bool HasElfMagic(const uint8_t* bytes, size_t size);

// Bytes that the file holds for the chip's other memories, in the toolchain's address spaces
// above flash. A bootloader writes flash only, so a download leaves them out.
struct ElfOtherMemories
{
    uint32_t eeprom = 0;    // from 0x810000
    uint32_t fuses = 0;     // from 0x820000
    uint32_t lock = 0;      // from 0x830000
    uint32_t signature = 0; // from 0x840000
    uint32_t other = 0;     // from 0x850000 up to 16 MiB
};

// Builds the flash bytes of the ELF file held whole in `bytes` into `image`, which has no
// segment yet, and notes the AVR architecture the file was built for in it: the same segments as
// the file's Intel HEX (avr-objcopy -O ihex -R .eeprom) would give, so that every engine takes it
// as it takes a record file. False for a file that is not an AVR program or is malformed, with the
// reason in *reason; the reason is empty when the message was written already (an image with more
// segments than any device can hold) or memory ran out. Segments made before a failure stay in the
// image, for its owner to free.
bool LoadElfImage(const uint8_t* bytes, size_t size, FileInfo* image, ElfOtherMemories* others,
                  std::string* reason);

// The same for the bytes of the file's .eeprom section (at 0x810000 in the toolchain's address
// space), laid out from address 0 as the EEPROM's own addresses: what `avr-objcopy -j .eeprom
// --change-section-lma .eeprom=0 -O ihex` would give.
bool LoadElfEeprom(const uint8_t* bytes, size_t size, FileInfo* image, std::string* reason);

// "2 bytes for the EEPROM and 3 for the fuses are not written to flash", or "" when the file
// holds nothing for another memory.
std::string DescribeOtherMemories(const ElfOtherMemories& others);
