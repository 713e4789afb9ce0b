// Intel HEX output for a flash backup, written so that a failure never leaves a half file
// under the name the user gave.

#include "IntelHexWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "FileWrite.h"

namespace
{

enum
{
    RECORD_DATA_BYTES = 16, // as avr-objcopy writes them; aligned, so none crosses 64 KiB
    RECORD_DATA = 0,
    RECORD_END = 1,
    RECORD_EXTENDED_SEGMENT = 2,
    NEW_FILE_MODE = 0666 // less the umask, as for any file a program makes
};

void PutHexByte(std::string& text, uint8_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    text += digits[value >> 4];
    text += digits[value & 0x0F];
}

void PutRecord(std::string& text, uint16_t address, uint8_t type, const uint8_t* data,
               uint32_t count)
{
    const uint8_t head[] = {static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address), type};
    uint8_t sum = 0;
    text += ':';
    for (uint8_t byte : head)
    {
        PutHexByte(text, byte);
        sum += byte;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        PutHexByte(text, data[i]);
        sum += data[i];
    }
    PutHexByte(text, static_cast<uint8_t>(-sum));
    text += '\n';
}

// The end of the last page that holds a byte other than 0xFF, or 0 for an erased image.
uint32_t DataEnd(const uint8_t* flash, uint32_t size, uint32_t pageSize)
{
    uint32_t last = size;
    while (last > 0 && flash[last - 1] == 0xFF)
    {
        --last;
    }
    if (last == 0)
    {
        return 0;
    }
    uint64_t page = pageSize == 0 ? 1 : pageSize;
    uint64_t end = (last + page - 1) / page * page;
    return end < size ? static_cast<uint32_t>(end) : size;
}

bool Fail(const char* path, const char* reason, std::string* error)
{
    if (error != nullptr)
    {
        *error = std::string("Cannot write '") + path + "': " + reason;
    }
    return false;
}

// Replacing something else would put a regular file where a device, a pipe or a socket was
// (/dev/null for one, as root), so only a regular file or a new name is accepted. Messages
// name path, as the user gave it; target is where the write lands.
bool CheckTarget(const char* path, const std::string& target, std::string* error)
{
    struct stat st;
    if (stat(target.c_str(), &st) != 0)
    {
        return errno == ENOENT || Fail(path, strerror(errno), error);
    }
    if (S_ISDIR(st.st_mode))
    {
        return Fail(path, strerror(EISDIR), error);
    }
    if (!S_ISREG(st.st_mode))
    {
        return Fail(path, "not a regular file", error);
    }
    return true;
}

} // namespace

std::string IntelHexText(const uint8_t* flash, uint32_t size, uint32_t pageSize, bool whole)
{
    uint32_t end = whole ? size : DataEnd(flash, size, pageSize);
    std::string text;
    if (end > INTEL_HEX_SEGMENT_REACH)
    {
        return text;
    }
    // 44 characters per full data record line, one 02 record per 64 KiB.
    text.reserve(end / RECORD_DATA_BYTES * 44 + (end >> 16) * 16 + 64);
    uint32_t segment = 0;
    for (uint32_t address = 0; address < end; address += RECORD_DATA_BYTES)
    {
        if (address >> 16 != segment)
        {
            segment = address >> 16;
            uint16_t base = static_cast<uint16_t>(segment << 12); // in 16-byte paragraphs
            const uint8_t baseBytes[] = {static_cast<uint8_t>(base >> 8),
                                         static_cast<uint8_t>(base)};
            PutRecord(text, 0, RECORD_EXTENDED_SEGMENT, baseBytes, sizeof baseBytes);
        }
        uint32_t count = std::min<uint32_t>(end - address, RECORD_DATA_BYTES);
        PutRecord(text, static_cast<uint16_t>(address), RECORD_DATA, flash + address, count);
    }
    PutRecord(text, 0, RECORD_END, nullptr, 0);
    return text;
}

// Where a write of path lands, through any symbolic links, as cp writes: the link stays a link
// and its target gets the new file. False, with *error set, for a path that cannot name a file
// to write.
static bool ResolveTarget(const char* path, std::string* target, std::string* error)
{
    if (path == nullptr || path[0] == '\0')
    {
        return Fail(path == nullptr ? "" : path, strerror(ENOENT), error);
    }
    int err = FollowLinks(path, target);
    if (err != 0)
    {
        return Fail(path, strerror(err), error);
    }
    if (target->back() == '/')
    {
        return Fail(path, strerror(EISDIR), error); // "out/" names a folder
    }
    return CheckTarget(path, *target, error);
}

bool IntelHexFileCanBeWritten(const char* path, std::string* error)
{
    std::string target;
    if (!ResolveTarget(path, &target, error))
    {
        return false;
    }
    // The temporary file the write will make, made and removed again.
    std::string temp;
    int fd = CreateTemporaryBeside(target, NEW_FILE_MODE, &temp);
    if (fd < 0)
    {
        return Fail(path, strerror(errno), error);
    }
    close(fd);
    unlink(temp.c_str());
    return true;
}

bool WriteIntelHexFile(const char* path, const uint8_t* flash, uint32_t size, uint32_t pageSize,
                       std::string* error, bool whole)
{
    std::string target;
    if (!ResolveTarget(path, &target, error))
    {
        return false;
    }
    std::string text = IntelHexText(flash, size, pageSize, whole);
    if (text.empty())
    {
        return Fail(path, "the data reaches past 1 MiB, beyond Intel HEX segment addresses", error);
    }
    int err = ReplaceFile(target, text.data(), text.size(), NEW_FILE_MODE);
    return err == 0 || Fail(path, strerror(err), error);
}
