// Intel HEX output for a flash backup, written so that a failure never leaves a half file
// under the name the user gave.

#include "IntelHexWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
    // A temporary name is the target's name with a dot before and a suffix after; a long
    // target name is cut so that the temporary one still fits NAME_MAX (255).
    TEMP_BASE_LIMIT = 200,
    TEMP_ATTEMPTS = 100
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

uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Opens a new file next to the target, as mkstemp does (a random name, O_EXCL, retried on a
// clash), but with mode 0666 so that the umask applies: reading the umask means setting it,
// which races with any file another thread creates meanwhile. -1 with errno set on failure.
int CreateTemporary(const std::string& folder, const std::string& base, std::string* temp)
{
    static std::atomic<uint64_t> counter{0};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^
                     (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(1);
    std::string prefix = folder + "." + base.substr(0, TEMP_BASE_LIMIT) + ".";
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt)
    {
        uint64_t bits = SplitMix(state);
        *temp = prefix;
        for (int i = 0; i < 6; ++i, bits /= sizeof alphabet - 1)
        {
            *temp += alphabet[bits % (sizeof alphabet - 1)];
        }
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Makes the rename itself durable. The file is already complete under its name, so a
// failure here is not reported as a failed write.
void SyncFolder(const std::string& folder)
{
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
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
// (/dev/null for one, as root), so only a regular file or a new name is accepted.
bool CheckTarget(const char* path, std::string* error)
{
    struct stat st;
    if (stat(path, &st) != 0)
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

std::string IntelHexText(const uint8_t* flash, uint32_t size, uint32_t pageSize)
{
    uint32_t end = DataEnd(flash, size, pageSize);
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

// The folder part of path ("" for none, else with its slash) and the name in it; false, with
// *error set, for a path that cannot name a file to write.
static bool SplitTarget(const char* path, std::string* folder, std::string* base,
                        std::string* error)
{
    if (path == nullptr || path[0] == '\0')
    {
        return Fail(path == nullptr ? "" : path, strerror(ENOENT), error);
    }
    std::string name(path);
    size_t slash = name.rfind('/');
    *folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    *base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base->empty())
    {
        return Fail(path, strerror(EISDIR), error); // "out/" names a folder
    }
    return CheckTarget(path, error);
}

bool IntelHexFileCanBeWritten(const char* path, std::string* error)
{
    std::string folder;
    std::string base;
    if (!SplitTarget(path, &folder, &base, error))
    {
        return false;
    }
    // The temporary file the write will make, made and removed again.
    std::string temp;
    int fd = CreateTemporary(folder, base, &temp);
    if (fd < 0)
    {
        return Fail(path, strerror(errno), error);
    }
    close(fd);
    unlink(temp.c_str());
    return true;
}

bool WriteIntelHexFile(const char* path, const uint8_t* flash, uint32_t size, uint32_t pageSize,
                       std::string* error)
{
    std::string folder;
    std::string base;
    if (!SplitTarget(path, &folder, &base, error))
    {
        return false;
    }
    std::string text = IntelHexText(flash, size, pageSize);
    if (text.empty())
    {
        return Fail(path, "the data reaches past 1 MiB, beyond Intel HEX segment addresses", error);
    }

    std::string temp;
    int fd = CreateTemporary(folder, base, &temp);
    if (fd < 0)
    {
        return Fail(path, strerror(errno), error);
    }
    int err = WriteWhole(fd, text.data(), text.size());
    if (err == 0 && fsync(fd) != 0)
    {
        err = errno;
    }
    if (close(fd) != 0 && err == 0)
    {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path) != 0)
    {
        err = errno;
    }
    if (err != 0)
    {
        unlink(temp.c_str());
        return Fail(path, strerror(err), error);
    }
    SyncFolder(folder);
    return true;
}
