/*
 * Turns Intel HEX text into a flash-sized byte array, recognises a urboot table at its top, and
 * reads and writes raw binary files. ReadBootImage passes each non-blank line through
 * DecodeRecord, checks it, and copies its data into the array while tracking the lowest address
 * written. ReadUrbootTable compares the table with that address, so it needs an image
 * ReadBootImage has filled.
 */
#include "BoardImage.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace
{

int HexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Decodes the hex pairs after the colon; false on an odd count or a non-hex character.
bool DecodeRecord(const std::string& line, std::vector<uint8_t>& bytes)
{
    // With the colon at index 0, the last character's index equals the number of hex digits:
    // ":00000001FF" gives 10, so five bytes.
    size_t end = line.find_last_not_of(" \t\r\n");
    if (end == std::string::npos || line[0] != ':' || end % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 1; i < end; i += 2)
    {
        int high = HexDigit(line[i]);
        int low = HexDigit(line[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

bool Fault(std::string& error, int lineNumber, const char* what)
{
    char text[128];
    snprintf(text, sizeof text, "line %d: %s", lineNumber, what);
    error = text;
    return false;
}

} // namespace

bool ReadBootImage(const std::string& path, uint32_t flashSize, BootImage& image,
                   std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        error = "cannot be read";
        return false;
    }
    image.flash.assign(flashSize, 0xff);
    // Starts past every valid address, so the first record with data lowers it.
    image.lowestAddress = flashSize;
    uint32_t base = 0;
    bool sawData = false;
    std::string line;
    std::vector<uint8_t> record;
    for (int lineNumber = 1; std::getline(in, line); lineNumber++)
    {
        if (line.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        // Five bytes surround the data: length, two address bytes, type and checksum. This check
        // also makes the fixed indexes below valid.
        if (!DecodeRecord(line, record) || record.size() < 5 || record.size() != 5u + record[0])
            return Fault(error, lineNumber, "malformed record");
        // Wraps modulo 256; the checksum byte brings a good record's total to zero.
        uint8_t sum = 0;
        for (uint8_t byte : record)
            sum += byte;
        if (sum != 0)
            return Fault(error, lineNumber, "checksum mismatch");
        uint8_t length = record[0];
        uint32_t offset = record[1] << 8 | record[2];
        const uint8_t* data = &record[4];
        switch (record[3])
        {
        case 0x00:
        {
            uint32_t address = base + offset;
            if (address + length > flashSize)
                return Fault(error, lineNumber, "data past the end of the flash");
            for (uint8_t i = 0; i < length; i++)
                image.flash[address + i] = data[i];
            if (length > 0 && address < image.lowestAddress)
                image.lowestAddress = address;
            sawData = sawData || length > 0;
            break;
        }
        case 0x01:
            if (!sawData)
            {
                error = "no data";
                return false;
            }
            return true;
        case 0x02:
        case 0x04:
            if (length != 2)
                return Fault(error, lineNumber, "malformed address record");
            // Type 02 holds a segment in units of 16 bytes, type 04 the upper 16 address bits:
            // data 10 00 gives 0x10000 for the first and 0x10000000 for the second.
            base = static_cast<uint32_t>(data[0] << 8 | data[1]) << (record[3] == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            break; // the start address: the board starts at the bootloader's first byte anyway
        default:
            return Fault(error, lineNumber, "unknown record type");
        }
    }
    // Reached when the file has no end record, which is accepted as long as some data came.
    if (!sawData)
    {
        error = "no data";
        return false;
    }
    return true;
}

bool ReadUrbootTable(const BootImage& image, uint32_t pageSize, UrbootTable& table)
{
    size_t size = image.flash.size();
    if (size < 6)
        return false;
    const uint8_t* top = &image.flash[size - 6];
    UrbootTable found;
    found.pages = top[0];
    found.vectorNumber = top[1];
    found.capabilities = top[4];
    found.version = top[5];
    unsigned major = found.version >> 3;
    unsigned minor = found.version & 7;
    bool versioned = major > 7 || (major == 7 && minor >= 5);
    // The page count must match the image's extent: 3 pages of 128 bytes in a 32768-byte flash
    // need a lowest address of 32384. The caller's table stays untouched on a mismatch.
    if (!versioned || found.pages < 1 || found.pages > 127 ||
        static_cast<uint64_t>(found.pages) * pageSize != size - image.lowestAddress)
        return false;
    table = found;
    return true;
}

bool ReadBinaryFile(const std::string& path, std::vector<uint8_t>& data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* out = fopen(path.c_str(), "wb");
    if (!out)
        return false;
    bool written = fwrite(data, 1, size, out) == size;
    // Closing comes first so that the file is closed even after a short write; it also flushes
    // buffered data, so its failure counts too.
    return fclose(out) == 0 && written;
}
