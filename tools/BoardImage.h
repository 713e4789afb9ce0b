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

bool ReadBinaryFile(const std::string& path, std::vector<uint8_t>& data);
bool WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size);
