// The vector patch of a vector bootloader: the reset vector is pointed at the bootloader and the
// application's reset jump moved into the bootloader's vector, with the bytes avrdude's urclock
// and urboot's own guard write; read back through the patch, a page equals the planned one
// exactly when the chip holds the patched page, and a backup gets the application back as it
// was built.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Pty.h"
#include "TestImage.h"
#include "VectorPatch.h"

namespace
{

// A vector table as avr-gcc lays it out: the reset vector jumps to the start-up code, every
// unused vector to the one handler of unused interrupts, one vector to a handler of its own.
Bytes VectorTable(unsigned vectors, unsigned size, uint32_t startWord, uint32_t unusedWord,
                  uint32_t at = 0)
{
    Bytes table;
    for (unsigned v = 0; v < vectors; ++v)
    {
        uint32_t target = v == 0 ? startWord : v == 18 ? unusedWord + 0x40 : unusedWord;
        if (size == 4)
        {
            table.insert(table.end(), {0x0C, 0x94, uint8_t(target & 0xFF), uint8_t(target >> 8)});
        }
        else
        {
            // RJMP from this vector's word address.
            uint32_t k = (target - (at / 2 + v) - 1) & 0x0FFF;
            table.insert(table.end(), {uint8_t(k & 0xFF), uint8_t(0xC0 | k >> 8)});
        }
    }
    return table;
}

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    char part[4];
    for (size_t i = 0; i < count; ++i)
    {
        snprintf(part, sizeof part, "%02x", bytes[i]);
        text += part;
    }
    return text;
}

struct Chip
{
    const char* name;
    VectorBootloader bootloader;
    unsigned vectors;
    unsigned vectorSize;
    const char* resetPatch; // what word 0 holds once patched, as avrdude leaves it
};

const Chip kChips[] = {
    // urboot's 384-byte vector build at 0x7e80, its vector 25: avrdude writes 3f cf.
    {"ATmega328P", {32768, 0x7E80, 25}, 26, 4, "3fcf"},
    // 512 bytes at 0x1fe00 and 0x3fe00, the program counter wrapping at 17 bits on the 2560.
    {"ATmega1284P", {131072, 0x1FE00, 27}, 35, 4, "ffce"},
    {"ATmega2560", {262144, 0x3FE00, 40}, 57, 4, "ffce"},
    // 8 KiB without JMP: a table of RJMPs, each moved from where it was.
    {"ATmega88", {8192, 0x1F00, 25}, 26, 2, "7fcf"},
};

class Patched : public ::testing::TestWithParam<Chip>
{
};

TEST_P(Patched, ThePageReadsBackAsPlannedOnlyWhenTheChipHoldsThePatch)
{
    const Chip& chip = GetParam();
    const uint32_t page = 256;
    Bytes planned = VectorTable(chip.vectors, chip.vectorSize, 0x34, 0x49);
    planned.resize(page, 0x5A);
    TestImage image("app.hex", {{0, planned}});
    VectorPatch patch;
    ASSERT_EQ(patch.Prepare(chip.bootloader, image.info(), false), VectorPatch::Plan::Patched);

    Bytes written = planned;
    patch.Apply(0, written.data(), page);
    EXPECT_EQ(Hex(written.data(), 2), chip.resetPatch);
    // The rest of the reset vector and every other vector stay as the file has them, but for the
    // bootloader's, which now jumps where the application's reset vector jumped.
    uint32_t slot = chip.bootloader.vector * chip.vectorSize;
    EXPECT_TRUE(std::equal(written.begin() + 2, written.begin() + slot, planned.begin() + 2));
    EXPECT_TRUE(std::equal(written.begin() + slot + chip.vectorSize, written.end(),
                           planned.begin() + slot + chip.vectorSize));
    if (chip.vectorSize == 4)
    {
        EXPECT_EQ(Hex(written.data() + slot, 4), Hex(planned.data(), 4));
    }
    else
    {
        // The moved RJMP reaches the same start-up code from its new place.
        Bytes again = VectorTable(chip.vectors, 2, 0x34, 0x34, slot);
        EXPECT_EQ(Hex(written.data() + slot, 2), Hex(again.data(), 2));
    }

    Bytes chipHolds = written;
    patch.Undo(0, chipHolds.data(), page);
    EXPECT_EQ(chipHolds, planned);
    // The file's own table on the chip would start the application from reset: it does not
    // pass for the planned page.
    Bytes unpatched = planned;
    patch.Undo(0, unpatched.data(), page);
    EXPECT_NE(unpatched, planned);
    // Blocks that do not hold the vector table are left alone.
    Bytes later = planned;
    patch.Undo(page, later.data(), page);
    EXPECT_EQ(later, planned);

    // A backup, without the file: the reset jump goes back, and the bootloader's vector gets
    // the unused vectors' jump, as the compiler made it.
    Bytes backup = written;
    VectorPatch::Restore(chip.bootloader, 0, backup.data(), page);
    EXPECT_EQ(Hex(backup.data(), page), Hex(planned.data(), page));
}

INSTANTIATE_TEST_SUITE_P(Chips, Patched, ::testing::ValuesIn(kChips),
                         [](const ::testing::TestParamInfo<Chip>& info)
                         { return std::string(info.param.name); });

// What a file's first bytes make of the patch.
TEST(VectorPatchPlan, FilesWithoutAResetJumpToMove)
{
    const VectorBootloader urboot328{32768, 0x7E80, 25};
    const Bytes table = VectorTable(26, 4, 0x34, 0x49);
    struct Case
    {
        const char* name;
        std::vector<ImageRun> runs;
        bool force;
        VectorPatch::Plan plan;
    } cases[] = {
        {"a vector table", {{0, table}}, false, VectorPatch::Plan::Patched},
        {"code from address 0",
         {{0, {0x11, 0x24, 0x1F, 0xBE}}},
         false,
         VectorPatch::Plan::NoResetJump},
        {"code from address 0, forced",
         {{0, {0x11, 0x24, 0x1F, 0xBE}}},
         true,
         VectorPatch::Plan::ResetOnly},
        {"a table patched already (a backup of the chip as it was)",
         {{0, {0x3F, 0xCF, 0, 0}}},
         false,
         VectorPatch::Plan::AlreadyPatched},
        {"nothing at address 0", {{0x100, table}}, false, VectorPatch::Plan::NotTouched},
    };
    for (const Case& c : cases)
    {
        TestImage image("app.hex", c.runs);
        VectorPatch patch;
        VectorPatch::Plan plan = patch.Prepare(urboot328, image.info(), c.force);
        EXPECT_EQ(static_cast<int>(plan), static_cast<int>(c.plan)) << c.name;
        bool patches = plan == VectorPatch::Plan::Patched || plan == VectorPatch::Plan::ResetOnly;
        EXPECT_EQ(patch.Active(), patches) << c.name;
        if (plan == VectorPatch::Plan::ResetOnly)
        {
            // Only the reset vector: the file's bytes in the bootloader's vector stay.
            Bytes page(128, 0x55);
            patch.Apply(0, page.data(), 128);
            EXPECT_EQ(Hex(page.data(), 4), "3fcf5555") << c.name;
            EXPECT_EQ(Hex(page.data() + 100, 4), "55555555") << c.name;
        }
    }
}

} // namespace
