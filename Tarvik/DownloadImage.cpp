#include "DownloadImage.h"

#include "BoardLog.h"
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
