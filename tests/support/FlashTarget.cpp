/*
 * Keeps a simulated flash in memory and decides what a page write stores in it and what a
 * read-back returns. The public methods take m_mutex themselves, while writeFlash and readBack
 * expect the caller to hold it, since locking it a second time on the same thread is not allowed.
 */
#include "FlashTarget.h"

#include <algorithm>

FlashTarget::FlashTarget(int masterFd, uint32_t flashSize, uint8_t fill)
    : ScriptedTarget(masterFd), m_flash(flashSize, fill)
{
}

void FlashTarget::corruptReadBackAt(uint32_t byteAddress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corruptAddresses.push_back(byteAddress);
}

Bytes FlashTarget::flash(uint32_t address, size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes result(count, 0xFF);
    for (size_t i = 0; i < count; ++i)
    {
        // Widened to 64 bits so that an address near 0xFFFFFFFF cannot wrap round to the start of
        // the flash.
        uint64_t at = uint64_t(address) + i;
        if (at < m_flash.size())
        {
            result[i] = m_flash[at];
        }
    }
    return result;
}

Bytes FlashTarget::wire()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wire;
}

unsigned FlashTarget::writesOutsideFlash()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writesOutsideFlash;
}

bool FlashTarget::waitForWireBytes(size_t count, Millis timeout)
{
    return waitUntil(timeout, [&] { return m_wire.size() >= count; });
}

void FlashTarget::writeFlash(uint64_t start, const uint8_t* bytes, size_t count)
{
    // A write counts once however many bytes overrun: with a 1024-byte flash, 128 bytes from 960
    // store 64 and add one.
    if (start + count > m_flash.size())
    {
        ++m_writesOutsideFlash;
    }
    for (size_t i = 0; i < count && start + i < m_flash.size(); ++i)
    {
        m_flash[start + i] = bytes[i];
    }
}

uint8_t FlashTarget::readBack(uint64_t at) const
{
    uint8_t value = at < m_flash.size() ? m_flash[at] : 0xFF;
    bool corrupt = std::find(m_corruptAddresses.begin(), m_corruptAddresses.end(), at) !=
                   m_corruptAddresses.end();
    return corrupt ? static_cast<uint8_t>(~value) : value;
}
