/*
 * Builds program images as a linked list of fixed-size segments, appended at the tail in the order
 * the runs are given. The image is freed on destruction unless release() has handed it over.
 */
#include "TestImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ReadFile.h"

Bytes Pattern(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        // The sum wraps at 256. With seed 0, byte 256 would be 0 like byte 0 (256 * 7 = 1792), but
        // the shifted term makes it 1.
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

TestImage::TestImage(const char* fileName, const std::vector<ImageRun>& runs) : m_info(new FileInfo)
{
    m_info->fileName = strdup(fileName);
    m_info->head = nullptr;
    m_info->tail = nullptr;
    if (m_info->fileName == nullptr)
    {
        delete m_info;
        throw std::bad_alloc();
    }
    for (const ImageRun& r : runs)
    {
        run(r.address, r.data);
    }
}

TestImage::~TestImage()
{
    FreeFile(m_info);
}

TestImage& TestImage::run(uint32_t address, const Bytes& data)
{
    size_t done = 0;
    // The body runs once even for empty data. 2500 bytes at address 0 give segments at 0, 1024 and
    // 2048 holding 1024, 1024 and 452 bytes.
    do
    {
        FileSegment* seg = new FileSegment;
        seg->address = address + static_cast<uint32_t>(done);
        size_t count = std::min<size_t>(FILE_SEGMENT_SIZE, data.size() - done);
        memset(seg->data, 0xFF, sizeof seg->data);
        std::copy(data.begin() + done, data.begin() + done + count, seg->data);
        seg->lenThisSegment = static_cast<uint32_t>(count);
        seg->next = nullptr;
        (m_info->tail != nullptr ? m_info->tail->next : m_info->head) = seg;
        m_info->tail = seg;
        done += count;
    } while (done < data.size());
    return *this;
}

FileInfo* TestImage::release()
{
    FileInfo* info = m_info;
    m_info = nullptr;
    return info;
}
