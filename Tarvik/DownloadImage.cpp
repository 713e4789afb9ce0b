/*
 * Walks the loaded image page by page and checks its segments against the device's memory layout.
 * CursorRewind comes first, then CursorAdvance moves the shared cursor, from which
 * CursorByteAddress and CursorPage read their place. These last three use the current segment
 * without a null test, so they may be called only while the latest rewind or advance returned
 * true. The checks leave the cursor alone and walk the list from its head.
 */
#include "DownloadImage.h"

#include "Log.h"
#include "ReadFile.h"

const char* gDownloadFileName = nullptr;
FileInfo* gDownloadInfo = nullptr;
FileSegment* gDownloadSegment = nullptr;
uint32_t gDownloadOffset = 0;

// Gives back the segment passed in if it holds data, so a caller moving on must pass the next one.
static FileSegment* FirstSegmentWithData(FileSegment* segment)
{
    while (segment != nullptr && segment->lenThisSegment == 0)
    {
        segment = segment->next;
    }
    return segment;
}

bool CursorRewind()
{
    gDownloadSegment = gDownloadInfo ? FirstSegmentWithData(gDownloadInfo->head) : nullptr;
    gDownloadOffset = 0;
    return gDownloadSegment != nullptr;
}

bool CursorAdvance(uint32_t pageSize)
{
    // With 128-byte pages, a 300-byte segment is taken at offsets 0, 128 and 256; the next step
    // gives 384, past its end, and moves to the following segment at offset 0.
    gDownloadOffset += pageSize;
    if (gDownloadOffset >= gDownloadSegment->lenThisSegment)
    {
        gDownloadSegment = FirstSegmentWithData(gDownloadSegment->next);
        gDownloadOffset = 0;
    }
    return gDownloadSegment != nullptr;
}

uint32_t CursorByteAddress()
{
    return gDownloadSegment->address + gDownloadOffset;
}

const uint8_t* CursorPage()
{
    return &gDownloadSegment->data[gDownloadOffset];
}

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

bool CheckFile(const FileInfo* fileInfo, const DeviceInfo* devInfo)
{
    // With 32768 bytes of flash and a 512-byte boot section the limit is 32256; a segment ending
    // exactly there still fits.
    uint32_t devEndAddr = devInfo->flashSize - devInfo->bootSize;
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        // Summed wide, so that a segment ending past 0xFFFFFFFF cannot pass as ending near 0.
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segmentEnd > devEndAddr)
        {
            LogError("File '%s' is too big to fit\n", fileInfo->fileName);
            return false;
        }
    }
    return true;
}

// Unlike CheckFile, this lets the image reach into the boot section.
bool CheckFlashFit(const FileInfo* fileInfo, const DeviceInfo* devInfo)
{
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        uint64_t segmentEnd = uint64_t(segment->address) + segment->lenThisSegment;
        if (segmentEnd > devInfo->flashSize)
        {
            LogError("File '%s' does not fit in the %u bytes of flash of the %s\n",
                     fileInfo->fileName, static_cast<unsigned>(devInfo->flashSize), devInfo->name);
            return false;
        }
    }
    return true;
}

bool CheckPageAlignment(const FileInfo* fileInfo, const DeviceInfo* devInfo)
{
    // The bootloaders write whole pages at page addresses; a segment starting inside a page
    // would be written at the wrong place or erase what an earlier page put there.
    for (const FileSegment* segment = fileInfo->head; segment; segment = segment->next)
    {
        // The zero test must come first, as a remainder by zero is undefined. Empty segments are
        // checked too, although the cursor skips them.
        if (devInfo->pageSize == 0 || segment->address % devInfo->pageSize != 0)
        {
            LogError("File '%s' has data at 0x%05x that does not start on a %u-byte page "
                     "boundary\n",
                     fileInfo->fileName, segment->address, devInfo->pageSize);
            return false;
        }
    }
    return true;
}
