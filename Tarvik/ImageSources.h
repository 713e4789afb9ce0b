// Where the bytes of a program image came from (a line of a record file, a program header of
// an ELF file), so that two sources that give one address different bytes are found, and
// both can be named, before anything is written. Which of the two a chip would end up with
// depends on the protocol's page order; such a file is refused instead.
#pragma once

#include <cstdint>
#include <vector>

struct FileInfo;
struct FileSegment;

class ImageSources
{
  public:
    ImageSources() = default;
    ImageSources(const ImageSources&) = delete;
    ImageSources& operator=(const ImageSources&) = delete;

    // The bytes of `segment` from `offset` on came from `source`, up to the next note for the
    // same segment. Segments are noted in the order they are made, each from offset 0 up.
    void Note(const FileSegment* segment, uint32_t offset, uint32_t source);

    struct Disagreement
    {
        uint32_t address;
        uint32_t firstSource; // the lower-numbered of the two
        uint8_t firstByte;
        uint32_t laterSource;
        uint8_t laterByte;
    };

    // True when every address that more than one segment holds gets the same byte from each.
    // Otherwise false, with the lowest address that does not in *found. Bytes of a segment
    // that was never noted count as from source 0.
    bool Agree(const FileInfo* image, Disagreement* found) const;

  private:
    struct SegmentNotes
    {
        const FileSegment* segment;
        uint32_t firstNote; // into m_notes; the segment's notes run up to the next one's
    };
    struct SourceStart
    {
        uint32_t source;
        uint16_t offset; // within the segment's FILE_SEGMENT_SIZE bytes
    };
    struct Placed;

    std::vector<Placed> PlacedSegments(const FileInfo* image) const;

    std::vector<SegmentNotes> m_segments;
    std::vector<SourceStart> m_notes;
};
