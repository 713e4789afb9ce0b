// A loaded image as a list of plain segments, so that tests compare it with what they expect.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "RecordLines.h"

struct FileInfo;

struct Segment
{
    uint32_t address;
    Bytes bytes;
    bool operator==(const Segment& other) const
    {
        return address == other.address && bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& os, const Segment& segment);

// The image's segments, after the checks every reader of the image relies on: lengths within
// the capacity, 0xFF past the file's bytes, and a tail that really is the last segment. Each
// broken check is a test failure, reported once per segment.
std::vector<Segment> SegmentsOf(const FileInfo* info);
