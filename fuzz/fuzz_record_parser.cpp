// Program files of any content through ReadFile: the record parser and the segment image.
// The file lives in a memory file, so every input is read exactly as a file on disk would be.

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "ReadFile.h"

static int gMemFd = -1;
static char gMemPath[64];

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    gMemFd = memfd_create("program-file", 0);
    if (gMemFd < 0)
    {
        dprintf(2, "memfd_create failed\n");
        abort();
    }
    snprintf(gMemPath, sizeof gMemPath, "/proc/self/fd/%d", gMemFd);
    SilenceProgramOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(gMemFd, 0) != 0 ||
        (size > 0 && pwrite(gMemFd, data, size, 0) != static_cast<ssize_t>(size)))
    {
        abort();
    }
    FileInfo* image = ReadFile(gMemPath);
    if (image != nullptr)
    {
        CheckImageInvariants(image);
    }
    FreeFile(image);
    return 0;
}
