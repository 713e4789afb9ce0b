// What the scripted STK500 bootloaders share beyond the line: a flash kept in memory, the record
// of every byte the host sent, and read-backs that can be told to lie about chosen bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "ScriptedTarget.h"

class FlashTarget : public ScriptedTarget
{
  public:
    // Every read-back of the byte at `byteAddress` returns it inverted; the flash is untouched.
    void corruptReadBackAt(uint32_t byteAddress);

    // The flash as it stands, from `address` on; bytes outside the flash read as 0xFF.
    Bytes flash(uint32_t address, size_t count);
    // Every byte the host sent, in order.
    Bytes wire();
    // Page writes that reached past the end of the flash.
    unsigned writesOutsideFlash();

    bool waitForWireBytes(size_t count, Millis timeout);

  protected:
    FlashTarget(int masterFd, uint32_t flashSize, uint8_t fill);

    // With m_mutex held: a page write from `start` on; what falls past the flash is dropped and
    // counted.
    void writeFlash(uint64_t start, const uint8_t* bytes, size_t count);
    // With m_mutex held: the byte a read-back returns, 0xFF outside the flash.
    uint8_t readBack(uint64_t at) const;

    Bytes m_flash;
    Bytes m_wire;

  private:
    unsigned m_writesOutsideFlash = 0;
    std::vector<uint32_t> m_corruptAddresses;
};
