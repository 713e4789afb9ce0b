/*
 * Mirrors the chip's flash in a buffer, with one flag per 32-byte block for whether the copy there
 * counts. Remember sets bytes and flags together, Forget clears flags alone, and Holds trusts the
 * bytes only where every block is flagged.
 */
#include "ChipMemory.h"

#include <cstring>

namespace
{

// The largest flash (256 KiB), in blocks of the smallest page.
const uint32_t kMemoryBytes = 256 * 1024;
const uint32_t kBlockBytes = 32;

} // namespace

ChipMemory::ChipMemory() : m_bytes(kMemoryBytes), m_known(kMemoryBytes / kBlockBytes, false) {}

void ChipMemory::SameChip(const char* name, uint32_t flashSize)
{
    if (name != m_chipName || flashSize != m_chipFlash)
    {
        // Clears the stored name and size too, so the new ones must be set after it.
        ForgetAll();
        m_chipName = name;
        m_chipFlash = flashSize;
    }
}

bool ChipMemory::InMemory(uint32_t address, uint32_t size) const
{
    // The sum is 64-bit because in 32 bits 0xFFFFFFE0 + 0x40 would wrap to 0x20 and pass.
    return uint64_t(address) + size <= kMemoryBytes && address % kBlockBytes == 0 &&
           size % kBlockBytes == 0;
}

bool ChipMemory::Holds(uint32_t address, const uint8_t* data, uint32_t size) const
{
    if (!InMemory(address, size))
    {
        return false;
    }
    for (uint32_t block = address / kBlockBytes; block < (address + size) / kBlockBytes; ++block)
    {
        if (!m_known[block])
        {
            return false;
        }
    }
    return memcmp(m_bytes.data() + address, data, size) == 0;
}

void ChipMemory::SetKnown(uint32_t address, uint32_t size, bool known)
{
    if (!InMemory(address, size))
    {
        return;
    }
    for (uint32_t block = address / kBlockBytes; block < (address + size) / kBlockBytes; ++block)
    {
        m_known[block] = known;
    }
}

void ChipMemory::Remember(uint32_t address, const uint8_t* data, uint32_t size)
{
    if (InMemory(address, size))
    {
        memcpy(m_bytes.data() + address, data, size);
        SetKnown(address, size, true);
    }
}

void ChipMemory::Forget(uint32_t address, uint32_t size)
{
    SetKnown(address, size, false);
}

void ChipMemory::ForgetAll()
{
    // The old bytes stay in the buffer, unreachable through Holds until remembered anew.
    m_known.assign(m_known.size(), false);
    m_chipName = nullptr;
    m_chipFlash = 0;
}
