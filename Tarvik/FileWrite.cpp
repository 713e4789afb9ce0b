/*
 * Repeats write() on what remains of the block until nothing is left or a call fails.
 */
#include "FileWrite.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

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
