/*
 * Checks single Crc8 steps against a bitwise reference for all 65536 input pairs, and chained
 * steps against known results for short byte sequences.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Crc8.h"

namespace
{

// Reference: the register-wide bitwise step, independent of the module's table.
uint8_t ReferenceCrc8(uint8_t inCrc, uint8_t inData)
{
    uint16_t data = static_cast<uint16_t>((inCrc ^ inData) << 8);
    for (int bit = 0; bit < 8; ++bit)
    {
        // The test precedes the shift that drops bit 15: from CRC 0 and data 0x01, seven shifts
        // give 0x8000, the XOR 0x0380 and the last shift 0x0700, so 0x07 returns.
        if (data & 0x8000)
        {
            data ^= 0x8380;
        }
        data = static_cast<uint16_t>(data << 1);
    }
    return static_cast<uint8_t>(data >> 8);
}

uint8_t CrcOf(const std::vector<uint8_t>& bytes)
{
    // Each result seeds the next step; an empty list gives 0.
    uint8_t crc = 0;
    for (uint8_t byte : bytes)
    {
        crc = Crc8(crc, byte);
    }
    return crc;
}

} // namespace

TEST(Crc8, KnownValues)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        uint8_t crc;
    };
    const Case cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xF4},
        {{0x00}, 0x00},
        {{0x01, 0x05}, 0x0E},
        // A packet's CRC: its length byte, then the payload.
        {{0x03, 0x01, 0x02, 0x03}, 0x72},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CrcOf(c.bytes), c.crc) << "over " << c.bytes.size() << " bytes";
    }
}

TEST(Crc8, MatchesTheBitwiseStepForEveryInput)
{
    // Wider than a byte: a uint8_t counter would wrap before reaching 256 and loop forever.
    for (unsigned crc = 0; crc < 256; ++crc)
    {
        for (unsigned data = 0; data < 256; ++data)
        {
            ASSERT_EQ(Crc8(static_cast<uint8_t>(crc), static_cast<uint8_t>(data)),
                      ReferenceCrc8(static_cast<uint8_t>(crc), static_cast<uint8_t>(data)))
                << "crc " << crc << " data " << data;
        }
    }
}
