// A flash image from address 0 as an Intel HEX file that this program's own reader loads
// again: 16-byte data records, extended segment address records (type 02) above 64 KiB, and
// the end record. The erased tail (the 0xFF pages after the last page that holds any other
// byte) is left out; everything before it is written, 0xFF included, so that downloading the
// file again gives the same flash.
#pragma once

#include <cstdint>
#include <string>

enum
{
    // Segment addresses (base = address >> 4) reach 1 MiB; AVR flash is at most 256 KiB.
    INTEL_HEX_SEGMENT_REACH = 0x100000
};

// The file's text, upper-case hex and LF line ends. An image that is all 0xFF (or empty)
// gives only the end record. A page size of 0 is taken as 1. Empty when the data reaches
// past INTEL_HEX_SEGMENT_REACH, which no record of these types can address. With `whole` every
// byte is written, the erased ones at the end too (an EEPROM is saved so).
std::string IntelHexText(const uint8_t* flash, uint32_t size, uint32_t pageSize,
                         bool whole = false);

// Writes the text to a new file in the folder of path and renames it onto path, so that
// path holds either its old content or the whole new file, never part of one. A symbolic link
// is written through, as cp writes: the new file is made beside the link's final target (a
// chain is followed, a dangling link makes its target) and renamed onto it, so the link stays.
// The new file has mode 0666 less the umask. A path that names anything but a regular file is
// refused. False with *error set (e.g. "Cannot write 'x.hex': No space left on device", naming
// path as given) on failure, when the temporary file is gone again.
bool WriteIntelHexFile(const char* path, const uint8_t* flash, uint32_t size, uint32_t pageSize,
                       std::string* error, bool whole = false);

// Whether WriteIntelHexFile could write path now: a name that can be a regular file, in a folder
// where a new file can be made (one is made and removed again), both found through links as
// the write finds them. For a check before the flash
// is read, so that a wrong path is found at once; false with *error set as the write sets it.
bool IntelHexFileCanBeWritten(const char* path, std::string* error);
