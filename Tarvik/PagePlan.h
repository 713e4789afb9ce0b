// The pages of one download and what becomes of each: written, or first compared with what the
// chip holds and written only when it differs. The engines walk the plan instead of the image
// when they verify only what they wrote, or read the chip before they write it.
//
// A page is compared first when the run asks for it (--skip-same), or when the last verified
// download of this run left the same bytes on the same chip (a re-download under --watch): a
// page that matches is not written again, one that does not (another program changed it
// meanwhile) is written and verified like any other, so a download always ends with the
// whole image confirmed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "State.h"

enum PageFlag : uint8_t
{
    PAGE_COMPARE_FIRST = 1, // to be read and compared before it is written
    PAGE_WRITE = 2,         // to be written, then verified
    PAGE_EQUAL = 4,         // found on the chip as the image has it: nothing to write
};

struct PlannedPage
{
    uint32_t address;
    const uint8_t* data; // pageSize bytes, the image's 0xFF fill included
    uint32_t fileBytes;  // how many of them the file supplies
    uint8_t flags;
};

enum
{
    // The largest flash (256 KiB) in the smallest pages this program writes it in (64 bytes).
    PLAN_MAX_PAGES = 4096
};

enum class PlanOrder
{
    // The image's pages as the file has them; pages the chip may hold already are compared
    // first (all of them with compareAll).
    AsTheFileHasThem,
    // Every page from address 0 up to the image's last one, in address order, those the file
    // leaves out as erased pages, all written: for a bootloader that erases the flash page after
    // page from the bottom as it is written (the Mega 2560's), on which a page left out would
    // be erased under the next one written.
    EveryPageFromZero,
};

// Builds the plan from the download image for pages of `device`. False (with an error line)
// when the image holds more pages than a plan can.
bool PlanPages(const DeviceInfo& device, bool compareAll,
               PlanOrder order = PlanOrder::AsTheFileHasThem);
size_t PlanPageCount();
PlannedPage& PlanPage(size_t index);

// How many pages from `first` on lie back to back in the flash, all with `flag` set, within
// `maxBytes` (at least the first page, if it has the flag; 0 when it has not).
size_t PlanRun(size_t first, uint32_t maxBytes, uint8_t flag);

// After the chip has confirmed the whole plan: what it now holds is remembered for the next
// download of this run. After a failure the plan's pages are forgotten: the chip may hold
// anything there.
void PlanRememberConfirmed();
void PlanForget();
// Forgets everything (another chip, or a test's fresh start).
void PlanForgetAll();

// The bytes the plan's pages hold that come from the file, and those of the pages written.
uint32_t PlanDataBytes(uint8_t flag);
