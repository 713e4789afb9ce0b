// Firmware images for the simulated board: an Intel HEX bootloader laid into a whole flash, and
// plain binary files for the application flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BootImage
{
    std::vector<uint8_t> flash; // the whole flash, 0xFF where the image has no data
    uint32_t lowestAddress = 0; // where the bootloader starts: the end of application flash
};

// Reads record types 00 to 05 with their checksums. Fails, with a reason in `error`, on a
// malformed record, an image with no data, or data past the end of a flash of `flashSize`.
bool ReadBootImage(const std::string& path, uint32_t flashSize, BootImage& image,
                   std::string& error);

// The table a urboot bootloader keeps in the top six bytes of the flash, from the top down: its
// version (major in the 5 high bits), its capabilities, a jump to its page-write routine, the
// vector it starts the application through, and the number of flash pages it occupies.
struct UrbootTable
{
    uint8_t version = 0;
    uint8_t capabilities = 0;
    uint8_t vectorNumber = 0;
    uint8_t pages = 0;
};

// True if the top of the flash holds a urboot table (version 7.5 or later, which has the page
// count) whose page count, in pages of `pageSize`, is where the image starts.
bool ReadUrbootTable(const BootImage& image, uint32_t pageSize, UrbootTable& table);

// Capability bits 3:2: the bootloader starts the application through an interrupt vector, and
// the chip resets to address 0.
inline bool IsVectorBootloader(const UrbootTable& table)
{
    return (table.capabilities & 0x0c) != 0;
}

bool ReadBinaryFile(const std::string& path, std::vector<uint8_t>& data);
bool WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size);
