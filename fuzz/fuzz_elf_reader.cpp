// ELF files of any content through the ELF reader, straight from memory: the header and
// program-header checks, the split into memories and the segment image built from them.

#include <cstdlib>
#include <cstring>
#include <string>

#include "ElfFile.h"
#include "FuzzSupport.h"
#include "ReadFile.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    SilenceProgramOutput();
    return 0;
}

// Flash ends where the EEPROM's address space begins: nothing at or above it is loaded.
static void CheckOnlyFlash(const FileInfo* image)
{
    for (const FileSegment* seg = image->head; seg != nullptr; seg = seg->next)
    {
        if (uint64_t(seg->address) + seg->lenThisSegment > 0x810000)
        {
            abort();
        }
    }
}

// The EEPROM's bytes lie at its own addresses, below the 64 KiB the toolchain's space gives it.
static void CheckOnlyEeprom(const FileInfo* image)
{
    for (const FileSegment* seg = image->head; seg != nullptr; seg = seg->next)
    {
        if (uint64_t(seg->address) + seg->lenThisSegment > 0x10000)
        {
            abort();
        }
    }
}

// Made as ReadFile makes it, and freed the same way whether the file loaded or not.
static FileInfo* NewImage()
{
    FileInfo* image = new FileInfo;
    image->fileName = strdup("fuzz.elf");
    image->head = nullptr;
    image->tail = nullptr;
    return image;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FileInfo* image = NewImage();
    ElfOtherMemories others;
    std::string reason;
    if (LoadElfImage(data, size, image, &others, &reason))
    {
        CheckImageInvariants(image);
        CheckOnlyFlash(image);
        DescribeOtherMemories(others);
    }
    FreeFile(image);
    FileInfo* eeprom = NewImage();
    if (LoadElfEeprom(data, size, eeprom, &reason))
    {
        CheckImageInvariants(eeprom);
        CheckOnlyEeprom(eeprom);
    }
    FreeFile(eeprom);
    return 0;
}
