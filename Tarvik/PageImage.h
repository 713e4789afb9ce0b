// The program image as whole flash pages, built once for whatever protocol downloads it. A page
// holds the bytes of every segment that touches it, and knows which of its bytes the file gives:
// the others (its holes) are 0xFF until the chip's own bytes are read into them. Segments may
// start and end anywhere (a section placed by the linker inside a page, odd lengths, gaps), and
// records that give the same bytes twice make one page; records that disagree never get here,
// since the file is refused as it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FileInfo;

class PageImage
{
  public:
    // Lays out the image's bytes in pages of `pageSize` bytes (a power of two), in the order in
    // which the file first touches them. A segment without bytes makes no page.
    void Build(const FileInfo* file, uint32_t pageSize);
    // Adds a page the file does not touch, all erased, at a page address not in the image yet.
    void AddErasedPage(uint32_t address);
    // Puts the pages in the order of their addresses.
    void SortByAddress();

    size_t Count() const { return m_address.size(); }
    uint32_t PageSize() const { return m_pageSize; }
    uint32_t Address(size_t page) const { return m_address[page]; }
    uint8_t* Data(size_t page) { return &m_data[page * m_pageSize]; }
    const uint8_t* Data(size_t page) const { return &m_data[page * m_pageSize]; }
    // Per byte of the page: 1 where the file gives it, 0 in a hole.
    const uint8_t* Given(size_t page) const { return &m_given[page * m_pageSize]; }
    uint32_t FileBytes(size_t page) const { return m_fileBytes[page]; }
    bool HasHoles(size_t page) const { return m_fileBytes[page] < m_pageSize; }
    // The page's holes take the chip's bytes, as read back from it.
    void FillHoles(size_t page, const uint8_t* chip);
    // True when the chip holds the page as it is now (the file's bytes, and what fills its holes).
    bool Matches(size_t page, const uint8_t* chip) const;
    // Where the page at `address` is; Count() when the image has none there.
    size_t Find(uint32_t address) const;

    // The bytes the file gives, over all pages; the end of the highest one (0 for none).
    uint32_t DataBytes() const;
    uint32_t End() const;

  private:
    size_t PageFor(uint32_t address);
    size_t Append(uint32_t address);

    uint32_t m_pageSize = 0;
    std::vector<uint32_t> m_address;
    std::vector<uint32_t> m_fileBytes;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_given;
};
