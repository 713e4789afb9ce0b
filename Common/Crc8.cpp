#include "Crc8.h"

#include <array>

// One step of the CRC worked bit by bit: 0x8380 is the polynomial 0x107 lined up under the
// top of a 16-bit register.
static constexpr uint8_t Crc8Bitwise(uint8_t inCrc, uint8_t inData)
{
    uint16_t data = static_cast<uint16_t>((inCrc ^ inData) << 8);
    for (int bit = 0; bit < 8; ++bit)
    {
        if (data & 0x8000)
        {
            data = static_cast<uint16_t>(data ^ 0x8380);
        }
        data = static_cast<uint16_t>(data << 1);
    }
    return static_cast<uint8_t>(data >> 8);
}

// The step depends only on inCrc ^ inData, so one 256-entry table covers every input pair.
static constexpr std::array<uint8_t, 256> MakeCrc8Table()
{
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        table[i] = Crc8Bitwise(0, static_cast<uint8_t>(i));
    }
    return table;
}

static constexpr std::array<uint8_t, 256> gCrc8Table = MakeCrc8Table();

uint8_t Crc8(uint8_t inCrc, uint8_t inData)
{
    return gCrc8Table[static_cast<uint8_t>(inCrc ^ inData)];
}
