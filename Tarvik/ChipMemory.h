// What the chip holds, as far as a verified download of this run has shown it: under --watch a
// page that the last download left as the new image has it is compared first and written only
// when the chip holds something else (another program may have changed it meanwhile). The run
// owns one; it forgets what a failed download may have left, and everything when another chip
// answers.
#pragma once

#include <cstdint>
#include <vector>

class ChipMemory
{
  public:
    ChipMemory();

    // The chip that answered (its name, a pointer into the device table, and its flash size):
    // another one than before makes the memory forget everything.
    void SameChip(const char* name, uint32_t flashSize);

    // True when the chip is known to hold these bytes at `address`.
    bool Holds(uint32_t address, const uint8_t* data, uint32_t size) const;
    // The chip has confirmed these bytes at `address`.
    void Remember(uint32_t address, const uint8_t* data, uint32_t size);
    // The chip may hold anything at `address` now.
    void Forget(uint32_t address, uint32_t size);
    void ForgetAll();

  private:
    bool InMemory(uint32_t address, uint32_t size) const;
    void SetKnown(uint32_t address, uint32_t size, bool known);

    std::vector<uint8_t> m_bytes;
    std::vector<bool> m_known; // per block
    const char* m_chipName = nullptr;
    uint32_t m_chipFlash = 0;
};
