#include "DownloadImage.h"

#include <algorithm>
#include <string>

#include "BoardLog.h"
#include "DeviceTable.h"
#include "ReadFile.h"

bool ImageHoldsData(const FileInfo* fileInfo)
{
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        if (segment->lenThisSegment > 0)
        {
            return true;
        }
    }
    return false;
}

uint32_t ImageDataBytes(const FileInfo* fileInfo)
{
    uint32_t bytes = 0;
    for (const FileSegment* segment = fileInfo ? fileInfo->head : nullptr; segment;
         segment = segment->next)
    {
        bytes += segment->lenThisSegment;
    }
    return bytes;
}

uint32_t ImageEnd(const FileInfo* fileInfo)
{
    uint64_t end = 0;
    for (const FileSegment* segment = fileInfo ? fileInfo->head : nullptr; segment;
         segment = segment->next)
    {
        if (segment->lenThisSegment > 0)
        {
            end = std::max<uint64_t>(end, uint64_t(segment->address) + segment->lenThisSegment);
        }
    }
    return end > UINT32_MAX ? UINT32_MAX : uint32_t(end);
}

bool CheckFile(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo)
{
    uint32_t devEndAddr = devInfo->flashSize - devInfo->bootSize;
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        // Summed wide, so that a segment ending past 0xFFFFFFFF cannot pass as ending near 0.
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segmentEnd > devEndAddr)
        {
            log.Error("File '%s' is too big to fit\n", fileInfo->fileName);
            return false;
        }
    }
    return true;
}

bool CheckFlashFit(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo)
{
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segmentEnd > devInfo->flashSize)
        {
            log.Error("File '%s' does not fit in the %u bytes of flash of the %s\n",
                      fileInfo->fileName, static_cast<unsigned>(devInfo->flashSize), devInfo->name);
            return false;
        }
    }
    return true;
}

// "avr6 (ATmega2560 and the like)"; a number no family has is given as it stands.
static std::string FamilyText(unsigned number)
{
    const AvrFamily* family = LookUpAvrFamily(number);
    if (family == nullptr)
    {
        return "the AVR architecture " + std::to_string(number);
    }
    return std::string(family->name) + " (" + family->example + " and the like)";
}

// Only the same family counts: even the nearest differ where a program relies on them (avr6
// pushes three-byte return addresses where avr51 pushes two, avr4's vectors are half as wide as
// avr5's), so a program for another family would download, verify and then fail to run.
bool CheckImageFamily(BoardLog& log, const FileInfo* fileInfo, const DeviceInfo* devInfo,
                      unsigned chipFamily)
{
    unsigned fileFamily = fileInfo->avrFamily;
    if (fileFamily == 0 || chipFamily == 0 || fileFamily == chipFamily)
    {
        return true;
    }
    const AvrFamily* chip = LookUpAvrFamily(chipFamily);
    log.Error("File '%s' was built for %s, not for the %s (%s): nothing was written\n",
              fileInfo->fileName, FamilyText(fileFamily).c_str(), devInfo->name,
              chip ? chip->name : std::to_string(chipFamily).c_str());
    return false;
}
