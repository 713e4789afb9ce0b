#include "FileWrite.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace
{

enum
{
    // A temporary name is the target's name with a dot before and a suffix after; a long
    // target name is cut so that the temporary one still fits NAME_MAX (255).
    TEMP_BASE_LIMIT = 200,
    TEMP_ATTEMPTS = 100,
    // As the kernel's own limit on the links followed while resolving one name (SYMLOOP_MAX).
    MAX_LINK_HOPS = 40
};

uint64_t SplitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The text of the link at path; errno on failure. Sized from lstat, but a link can change in
// between (or report size 0, as in /proc), so the buffer grows until the text fits.
int ReadLink(const std::string& path, size_t sizeHint, std::string* text)
{
    std::vector<char> buffer(sizeHint + 1 > 256 ? sizeHint + 1 : 256);
    for (;;)
    {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0)
        {
            return errno;
        }
        if (static_cast<size_t>(length) < buffer.size())
        {
            text->assign(buffer.data(), static_cast<size_t>(length));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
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

} // namespace

int WriteWhole(int fd, const void* data, size_t count)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (count > 0)
    {
        ssize_t written = write(fd, bytes, count);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (written == 0)
        {
            // A zero return sets no errno, and retrying it could loop forever.
            return EIO;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

void SplitPath(const std::string& path, std::string* folder, std::string* base)
{
    size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

int FollowLinks(const std::string& path, std::string* target)
{
    std::string current = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop)
    {
        struct stat st;
        // A name that cannot be looked at is left for the write to report: its error is the
        // one the user should see, from the name they gave or the link they made.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            *target = current;
            return 0;
        }
        std::string link;
        int err = ReadLink(current, static_cast<size_t>(st.st_size), &link);
        if (err != 0)
        {
            return err;
        }
        if (link.empty())
        {
            return ENOENT;
        }
        // Joined as text, never tidied: ".." after a folder that is itself a link must go where
        // the kernel takes it, to that link's target's parent.
        std::string folder;
        std::string base;
        SplitPath(current, &folder, &base);
        current = link[0] == '/' ? link : folder + link;
    }
    return ELOOP;
}

int CreateTemporaryBeside(const std::string& path, mode_t mode, std::string* temp)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string folder;
    std::string base;
    SplitPath(path, &folder, &base);
    // Random where the kernel gives it; else the time, the process and the thread, which two
    // boards saving at once in one process do not share.
    uint64_t state = 0;
    if (getrandom(&state, sizeof state, GRND_NONBLOCK) != sizeof state)
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                (static_cast<uint64_t>(getpid()) << 40) ^
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&state));
    }
    std::string prefix = folder + "." + base.substr(0, TEMP_BASE_LIMIT) + ".";
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt)
    {
        uint64_t bits = SplitMix(state);
        *temp = prefix;
        for (int i = 0; i < 6; ++i, bits /= sizeof alphabet - 1)
        {
            *temp += alphabet[bits % (sizeof alphabet - 1)];
        }
        int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int ReplaceFile(const std::string& path, const void* data, size_t count, mode_t mode)
{
    std::string temp;
    int fd = CreateTemporaryBeside(path, mode, &temp);
    if (fd < 0)
    {
        return errno;
    }
    int err = WriteWhole(fd, data, count);
    if (err == 0 && fsync(fd) != 0)
    {
        err = errno;
    }
    if (close(fd) != 0 && err == 0)
    {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0)
    {
        err = errno;
    }
    if (err != 0)
    {
        unlink(temp.c_str());
        return err;
    }
    std::string folder;
    std::string base;
    SplitPath(path, &folder, &base);
    SyncFolder(folder);
    return 0;
}
