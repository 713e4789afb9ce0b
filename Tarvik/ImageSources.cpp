#include "ImageSources.h"

#include <algorithm>

#include "ReadFile.h"

namespace
{

// The segments are compared in the order of their start addresses. Every segment compared
// before the current one starts at or below it and holds at most FILE_SEGMENT_SIZE bytes, so
// every address that can still meet another lies within FILE_SEGMENT_SIZE of the current
// start: twice as many slots, taken by address, never hold two such addresses at once. The
// comparison costs a step per byte and this much memory, however the segments overlap.
const uint32_t kWindowSlots = 2 * FILE_SEGMENT_SIZE;

struct Slot
{
    uint32_t address;
    uint32_t source;
    uint8_t value;
    bool used;
};

} // namespace

struct ImageSources::Placed
{
    const FileSegment* segment;
    size_t firstNote;
    size_t endNote;
};

void ImageSources::Note(const FileSegment* segment, uint32_t offset, uint32_t source)
{
    if (m_segments.empty() || m_segments.back().segment != segment)
    {
        m_segments.push_back({segment, static_cast<uint32_t>(m_notes.size())});
    }
    m_notes.push_back({source, static_cast<uint16_t>(offset)});
}

// The segments that hold bytes, with their notes, by start address; equal starts keep the
// order of the image.
std::vector<ImageSources::Placed> ImageSources::PlacedSegments(const FileInfo* image) const
{
    std::vector<Placed> placed;
    size_t noted = 0;
    for (const FileSegment* segment = image->head; segment != nullptr; segment = segment->next)
    {
        Placed p = {segment, 0, 0};
        if (noted < m_segments.size() && m_segments[noted].segment == segment)
        {
            p.firstNote = m_segments[noted].firstNote;
            p.endNote =
                noted + 1 < m_segments.size() ? m_segments[noted + 1].firstNote : m_notes.size();
            noted++;
        }
        if (segment->lenThisSegment > 0)
        {
            placed.push_back(p);
        }
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b)
                     { return a.segment->address < b.segment->address; });
    return placed;
}

bool ImageSources::Agree(const FileInfo* image, Disagreement* found) const
{
    std::vector<Slot> window(kWindowSlots, Slot{0, 0, 0, false});
    bool agree = true;
    for (const Placed& p : PlacedSegments(image))
    {
        const FileSegment* segment = p.segment;
        // Later segments start above the lowest disagreement found so far.
        if (!agree && segment->address > found->address)
        {
            break;
        }
        size_t note = p.firstNote;
        for (uint32_t i = 0; i < segment->lenThisSegment; i++)
        {
            while (note + 1 < p.endNote && m_notes[note + 1].offset <= i)
            {
                note++;
            }
            bool noted = note < p.endNote && m_notes[note].offset <= i;
            uint32_t source = noted ? m_notes[note].source : 0;
            uint32_t address = segment->address + i;
            uint8_t value = segment->data[i];
            Slot& slot = window[address % kWindowSlots];
            if (!slot.used || slot.address != address)
            {
                slot = {address, source, value, true};
                continue;
            }
            if (slot.value == value || (!agree && address >= found->address))
            {
                continue;
            }
            agree = false;
            bool slotFirst = slot.source <= source;
            *found = {address, slotFirst ? slot.source : source, slotFirst ? slot.value : value,
                      slotFirst ? source : slot.source, slotFirst ? value : slot.value};
        }
    }
    return agree;
}
