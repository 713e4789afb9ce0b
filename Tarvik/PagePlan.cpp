#include "PagePlan.h"

#include <cstring>

#include "DownloadImage.h"
#include "Log.h"
#include "ReadFile.h"

namespace
{

// What the chip holds, as far as a verified download of this run has shown it, in blocks of the
// smallest page: the largest flash has 256 KiB.
const uint32_t kMemoryBytes = 256 * 1024;
const uint32_t kBlockBytes = 32;

PlannedPage gPages[PLAN_MAX_PAGES];
size_t gPageCount = 0;
uint32_t gPageSize = 0;

// What an erased page holds: the fill of pages the file leaves out, with
// PlanOrder::EveryPageFromZero.
const uint32_t kLargestPage = 512;
uint8_t gErased[kLargestPage];

uint8_t gChip[kMemoryBytes];
bool gKnown[kMemoryBytes / kBlockBytes];
// The chip the memory is of: its name (a pointer into a device table) and its flash size.
const char* gChipName = nullptr;
uint32_t gChipFlash = 0;

bool InMemory(uint32_t address, uint32_t size)
{
    return uint64_t(address) + size <= kMemoryBytes;
}

bool Remembered(uint32_t address, const uint8_t* data, uint32_t size)
{
    if (!InMemory(address, size))
    {
        return false;
    }
    for (uint32_t block = address / kBlockBytes; block < (address + size) / kBlockBytes; ++block)
    {
        if (!gKnown[block])
        {
            return false;
        }
    }
    return memcmp(gChip + address, data, size) == 0;
}

void SetKnown(uint32_t address, uint32_t size, bool known)
{
    if (!InMemory(address, size))
    {
        return;
    }
    for (uint32_t block = address / kBlockBytes; block < (address + size) / kBlockBytes; ++block)
    {
        gKnown[block] = known;
    }
}

} // namespace

// Lays the image's pages out by address, from 0 to the last one, filling the gaps with erased
// pages. A page the file gives twice takes the later one, as writing both in turn would leave.
static bool OrderFromZero()
{
    if (gPageCount == 0)
    {
        return true;
    }
    uint32_t last = 0;
    for (size_t i = 0; i < gPageCount; ++i)
    {
        last = gPages[i].address > last ? gPages[i].address : last;
    }
    size_t count = last / gPageSize + 1;
    if (count > PLAN_MAX_PAGES || gPageSize > kLargestPage)
    {
        LogError("File '%s' reaches too far for a download of every page from 0\n",
                 gDownloadFileName);
        return false;
    }
    static PlannedPage byAddress[PLAN_MAX_PAGES];
    memset(gErased, 0xFF, sizeof gErased);
    for (size_t p = 0; p < count; ++p)
    {
        byAddress[p] = PlannedPage{uint32_t(p) * gPageSize, gErased, 0, PAGE_WRITE};
    }
    for (size_t i = 0; i < gPageCount; ++i)
    {
        byAddress[gPages[i].address / gPageSize] = gPages[i];
        byAddress[gPages[i].address / gPageSize].flags = PAGE_WRITE;
    }
    memcpy(gPages, byAddress, count * sizeof(PlannedPage));
    gPageCount = count;
    return true;
}

bool PlanPages(const DeviceInfo& device, bool compareAll, PlanOrder order)
{
    if (device.name != gChipName || device.flashSize != gChipFlash)
    {
        PlanForgetAll();
        gChipName = device.name;
        gChipFlash = device.flashSize;
    }
    gPageCount = 0;
    gPageSize = device.pageSize;
    if (!CursorRewind())
    {
        return true;
    }
    do
    {
        if (gPageCount == PLAN_MAX_PAGES)
        {
            LogError("File '%s' holds more than %u pages\n", gDownloadFileName,
                     static_cast<unsigned>(PLAN_MAX_PAGES));
            return false;
        }
        PlannedPage& page = gPages[gPageCount++];
        page.address = CursorByteAddress();
        page.data = CursorPage();
        uint32_t left = gDownloadSegment->lenThisSegment - gDownloadOffset;
        page.fileBytes = left < gPageSize ? left : gPageSize;
        bool compare = compareAll || Remembered(page.address, page.data, gPageSize);
        page.flags = compare ? PAGE_COMPARE_FIRST : PAGE_WRITE;
    } while (CursorAdvance(gPageSize));
    return order == PlanOrder::EveryPageFromZero ? OrderFromZero() : true;
}

size_t PlanPageCount()
{
    return gPageCount;
}

PlannedPage& PlanPage(size_t index)
{
    return gPages[index];
}

size_t PlanRun(size_t first, uint32_t maxBytes, uint8_t flag)
{
    size_t count = 0;
    uint32_t bytes = 0;
    for (size_t i = first; i < gPageCount; ++i)
    {
        const PlannedPage& page = gPages[i];
        bool follows = count == 0 || page.address == gPages[i - 1].address + gPageSize;
        if (!(page.flags & flag) || !follows || (count > 0 && bytes + gPageSize > maxBytes))
        {
            break;
        }
        bytes += gPageSize;
        ++count;
    }
    return count;
}

void PlanRememberConfirmed()
{
    for (size_t i = 0; i < gPageCount; ++i)
    {
        const PlannedPage& page = gPages[i];
        if (InMemory(page.address, gPageSize))
        {
            memcpy(gChip + page.address, page.data, gPageSize);
            SetKnown(page.address, gPageSize, true);
        }
    }
}

void PlanForget()
{
    for (size_t i = 0; i < gPageCount; ++i)
    {
        SetKnown(gPages[i].address, gPageSize, false);
    }
}

void PlanForgetAll()
{
    memset(gKnown, 0, sizeof gKnown);
    gChipName = nullptr;
    gChipFlash = 0;
}

uint32_t PlanDataBytes(uint8_t flag)
{
    uint32_t bytes = 0;
    for (size_t i = 0; i < gPageCount; ++i)
    {
        if (gPages[i].flags & flag)
        {
            bytes += gPages[i].fileBytes;
        }
    }
    return bytes;
}
