/*
 * Cuts the file's segments into flash pages held in four parallel vectors, where one page index
 * selects an address, a count of file bytes and a page-long stretch of data and of marks. New
 * pages enter through Append, which keeps the four in step. Build comes first, since it sets the
 * page size that the other methods index by. Filling holes changes the data but not the marks, so
 * the byte counts and the end stay the file's own.
 */
#include "PageImage.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "ReadFile.h"

void PageImage::Build(const FileInfo* file, uint32_t pageSize)
{
    m_pageSize = pageSize;
    m_address.clear();
    m_fileBytes.clear();
    m_data.clear();
    m_given.clear();
    for (const FileSegment* segment = file ? file->head : nullptr; segment; segment = segment->next)
    {
        // Page by page: the bytes of the segment that fall into one page are copied together.
        uint32_t at = 0;
        // With 128-byte pages, a segment of 100 bytes at 0x70 puts 16 bytes at offset 0x70 of page
        // 0, then 84 at the start of page 0x80.
        while (at < segment->lenThisSegment)
        {
            uint32_t address = segment->address + at;
            uint32_t offset = address % pageSize;
            uint32_t count = std::min(pageSize - offset, segment->lenThisSegment - at);
            size_t page = PageFor(address - offset);
            // Taken only after PageFor, which may append a page: the resize can move the vector
            // and leave an older pointer dangling.
            uint8_t* given = &m_given[page * pageSize + offset];
            memcpy(Data(page) + offset, segment->data + at, count);
            for (uint32_t i = 0; i < count; ++i)
            {
                // A byte given twice counts once, so the count equals the page size exactly when
                // no hole is left.
                m_fileBytes[page] += given[i] ? 0 : 1;
                given[i] = 1;
            }
            at += count;
        }
    }
}

size_t PageImage::Find(uint32_t address) const
{
    // Images are built in file order, which is nearly always address order: look from the end.
    for (size_t i = m_address.size(); i-- > 0;)
    {
        if (m_address[i] == address)
        {
            return i;
        }
    }
    return m_address.size();
}

size_t PageImage::PageFor(uint32_t address)
{
    if (!m_address.empty() && m_address.back() == address)
    {
        return m_address.size() - 1;
    }
    size_t found = Find(address);
    return found < m_address.size() ? found : Append(address);
}

size_t PageImage::Append(uint32_t address)
{
    m_address.push_back(address);
    m_fileBytes.push_back(0);
    m_data.resize(m_data.size() + m_pageSize, 0xFF);
    m_given.resize(m_given.size() + m_pageSize, 0);
    return m_address.size() - 1;
}

void PageImage::AddErasedPage(uint32_t address)
{
    Append(address);
}

void PageImage::SortByAddress()
{
    // Sorting indices instead of the addresses lets one order move all four vectors alike.
    std::vector<size_t> order(m_address.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return m_address[a] < m_address[b]; });
    PageImage sorted;
    sorted.m_pageSize = m_pageSize;
    for (size_t from : order)
    {
        size_t to = sorted.Append(m_address[from]);
        sorted.m_fileBytes[to] = m_fileBytes[from];
        memcpy(sorted.Data(to), Data(from), m_pageSize);
        memcpy(&sorted.m_given[to * m_pageSize], &m_given[from * m_pageSize], m_pageSize);
    }
    *this = std::move(sorted);
}

void PageImage::FillHoles(size_t page, const uint8_t* chip)
{
    const uint8_t* given = Given(page);
    uint8_t* data = Data(page);
    for (uint32_t i = 0; i < m_pageSize; ++i)
    {
        if (!given[i])
        {
            data[i] = chip[i];
        }
    }
}

bool PageImage::Matches(size_t page, const uint8_t* chip) const
{
    return memcmp(Data(page), chip, m_pageSize) == 0;
}

uint32_t PageImage::DataBytes() const
{
    return std::accumulate(m_fileBytes.begin(), m_fileBytes.end(), uint32_t(0));
}

uint32_t PageImage::End() const
{
    uint32_t end = 0;
    for (size_t page = 0; page < Count(); ++page)
    {
        const uint8_t* given = Given(page);
        for (uint32_t i = m_pageSize; i-- > 0;)
        {
            if (given[i])
            {
                end = std::max(end, m_address[page] + i + 1);
                break;
            }
        }
    }
    return end;
}
