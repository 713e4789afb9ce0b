/*
 * Walks a loaded image's linked list and copies the used bytes of each segment into plain values.
 * Broken checks are non-fatal test failures, so the caller still gets the segments collected so
 * far.
 */
#include "ImageSegments.h"

#include <gtest/gtest.h>

#include "ReadFile.h"

std::ostream& operator<<(std::ostream& os, const Segment& segment)
{
    return os << "{0x" << std::hex << segment.address << std::dec << ", " << segment.bytes.size()
              << " bytes}";
}

std::vector<Segment> SegmentsOf(const FileInfo* info)
{
    std::vector<Segment> segments;
    // Both ends are null for an empty image; the loop is then skipped and the result is empty.
    EXPECT_EQ(info->head == nullptr, info->tail == nullptr);
    const FileSegment* last = nullptr;
    for (const FileSegment* seg = info->head; seg != nullptr; seg = seg->next)
    {
        // The copy below trusts this length, so the walk stops before it could read past the
        // segment's capacity.
        if (seg->lenThisSegment > FILE_SEGMENT_SIZE)
        {
            ADD_FAILURE() << "segment 0x" << std::hex << seg->address << " holds "
                          << seg->lenThisSegment << " bytes";
            break;
        }
        for (uint32_t i = seg->lenThisSegment; i < FILE_SEGMENT_SIZE; i++)
        {
            if (seg->data[i] != 0xFF)
            {
                ADD_FAILURE() << "segment 0x" << std::hex << seg->address << " position 0x" << i
                              << " is not 0xFF";
                break;
            }
        }
        segments.push_back({seg->address, Bytes(seg->data, seg->data + seg->lenThisSegment)});
        last = seg;
    }
    EXPECT_EQ(info->tail, last);
    return segments;
}
