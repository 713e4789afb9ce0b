// The image as whole pages: which pages a file's segments make, in which order, what each page
// holds and which of its bytes the file gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PageImage.h"
#include "TestImage.h"

namespace
{

struct ExpectedPage
{
    uint32_t address;
    uint32_t fileBytes;
};

struct LayoutCase
{
    const char* name;
    uint32_t pageSize;
    std::vector<ImageRun> runs;
    std::vector<ExpectedPage> pages; // in the order they go out
};

void PrintTo(const LayoutCase& c, std::ostream* out)
{
    *out << c.name;
}

class PageLayout : public ::testing::TestWithParam<LayoutCase>
{
};

// Each byte of the page is the file's byte for that address where the file gives one, 0xFF
// where it does not.
Bytes ExpectedData(const std::vector<ImageRun>& runs, uint32_t address, uint32_t pageSize)
{
    Bytes data(pageSize, 0xFF);
    for (const ImageRun& run : runs)
    {
        for (size_t i = 0; i < run.data.size(); ++i)
        {
            uint32_t at = run.address + uint32_t(i);
            if (at >= address && at < address + pageSize)
            {
                data[at - address] = run.data[i];
            }
        }
    }
    return data;
}

// The bytes of `bytes` from `from` on.
Bytes Tail(const Bytes& bytes, size_t from)
{
    return Bytes(bytes.begin() + from, bytes.end());
}

} // namespace

TEST_P(PageLayout, PagesHoldEverySegmentThatTouchesThem)
{
    const LayoutCase& c = GetParam();
    TestImage image("layout.hex", c.runs);
    PageImage pages;
    pages.Build(image.info(), c.pageSize);
    ASSERT_EQ(pages.Count(), c.pages.size());
    uint32_t given = 0;
    for (size_t i = 0; i < c.pages.size(); ++i)
    {
        EXPECT_EQ(pages.Address(i), c.pages[i].address) << i;
        EXPECT_EQ(pages.FileBytes(i), c.pages[i].fileBytes) << i;
        EXPECT_EQ(pages.HasHoles(i), c.pages[i].fileBytes < c.pageSize) << i;
        Bytes data(pages.Data(i), pages.Data(i) + c.pageSize);
        EXPECT_EQ(data, ExpectedData(c.runs, c.pages[i].address, c.pageSize)) << i;
        given += c.pages[i].fileBytes;
    }
    EXPECT_EQ(pages.DataBytes(), given);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PageLayout,
    ::testing::Values(
        // A linker-placed record: starts and ends inside its page.
        LayoutCase{"section_inside_a_page", 128, {{0x7DF0, Pattern(6, 1)}}, {{0x7D80, 6}}},
        // Two segments share a page; a third, odd in length, crosses into the next.
        LayoutCase{"gaps_inside_a_page",
                   64,
                   {{0x0000, Pattern(10, 1)}, {0x0030, Pattern(5, 2)}, {0x003F, Pattern(3, 3)}},
                   {{0x0000, 16}, {0x0040, 2}}},
        // The order the file first touches them, not the order of their addresses.
        LayoutCase{"file_order",
                   128,
                   {{0x0100, Pattern(128, 4)}, {0x0000, Pattern(128, 5)}},
                   {{0x0100, 128}, {0x0000, 128}}},
        // The same bytes given twice make one page, counted once.
        LayoutCase{"given_twice",
                   128,
                   {{0x0000, Pattern(200, 6)}, {0x0040, Tail(Pattern(200, 6), 0x40)}},
                   {{0x0000, 128}, {0x0080, 72}}},
        // A segment that holds no byte makes no page.
        LayoutCase{
            "empty_segment", 128, {{0x0000, Pattern(4, 7)}, {0x0400, Bytes()}}, {{0x0000, 4}}},
        // A run longer than a segment, split at 1024 bytes, on 512-byte pages from an odd start.
        LayoutCase{"odd_start_across_segments",
                   512,
                   {{0x0101, Pattern(1500, 8)}},
                   {{0x0000, 255}, {0x0200, 512}, {0x0400, 512}, {0x0600, 221}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The holes take the chip's bytes; the file's stay as they are, and the page then matches a
// chip that holds the same.
TEST(PageImageHoles, TakeTheChipsBytesAndNothingElse)
{
    TestImage image("holes.hex", {{0x0010, Pattern(8, 9)}});
    PageImage pages;
    pages.Build(image.info(), 32);
    Bytes chip = Pattern(32, 0x33);
    EXPECT_FALSE(pages.Matches(0, chip.data()));
    pages.FillHoles(0, chip.data());
    Bytes expected = chip;
    Bytes file = Pattern(8, 9);
    std::copy(file.begin(), file.end(), expected.begin() + 0x10);
    EXPECT_EQ(Bytes(pages.Data(0), pages.Data(0) + 32), expected);
    EXPECT_TRUE(pages.Matches(0, expected.data()));
    EXPECT_EQ(pages.FileBytes(0), 8u);
}

// Erased pages fill the gaps; sorted, every page is in address order with its bytes along.
TEST(PageImageHoles, ErasedPagesAndTheAddressOrder)
{
    TestImage image("order.hex", {{0x0080, Pattern(64, 1)}, {0x0000, Pattern(64, 2)}});
    PageImage pages;
    pages.Build(image.info(), 64);
    pages.AddErasedPage(0x0040);
    pages.SortByAddress();
    ASSERT_EQ(pages.Count(), 3u);
    EXPECT_EQ(pages.Address(0), 0x0000u);
    EXPECT_EQ(pages.Address(1), 0x0040u);
    EXPECT_EQ(pages.Address(2), 0x0080u);
    EXPECT_EQ(Bytes(pages.Data(0), pages.Data(0) + 64), Pattern(64, 2));
    EXPECT_EQ(Bytes(pages.Data(1), pages.Data(1) + 64), Bytes(64, 0xFF));
    EXPECT_EQ(pages.FileBytes(1), 0u);
    EXPECT_EQ(Bytes(pages.Data(2), pages.Data(2) + 64), Pattern(64, 1));
    EXPECT_EQ(pages.End(), 0x00C0u);
}
