// Downloads through the stock optiboot bootloader running on the simulated board: the
// program's whole job against a bootloader it did not write. The board's flash afterwards
// must hold exactly the image, and the downloaded application must run.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(20000);

// Everything the tests need to know about a board: the name given to the simulator, the name
// tarvik prints, and the sizes from which the layouts derive their runs.
struct Chip
{
    const char* mcu;
    const char* deviceName;
    uint32_t pageSize;
    uint32_t applicationSize; // the flash below the bootloader
};

// The top 512 bytes are left to the bootloader, so the application area is 15872 bytes here and
// 7680 on the ATmega8.
const Chip kATmega168 = {"atmega168", "ATMega168", 128, 16384 - 512};
const Chip kATmega8 = {"atmega8", "ATMega8", 64, 8192 - 512};

// Application code that only spins (rjmp to itself), so that what runs after the download is
// harmless, followed by a pattern.
Bytes SpinningProgram(size_t count, uint8_t seed)
{
    Bytes bytes = ProgramBytes(count, seed);
    // A shorter program cannot hold the two-byte instruction and stays pure pattern.
    if (count >= 2)
    {
        // AVR stores instruction words low byte first, so these bytes form 0xCFFF, a relative jump
        // back by one word onto itself.
        bytes[0] = 0xFF;
        bytes[1] = 0xCF;
    }
    return bytes;
}

Bytes FlashImage(const std::vector<DataRun>& runs, uint32_t size)
{
    // Erased flash reads 0xFF, so bytes that no run covers are expected to be still erased.
    Bytes flash(size, 0xFF);
    for (const DataRun& run : runs)
    {
        // The copy is unchecked: a run has to end within `size`. Where runs overlap, the later one
        // wins.
        std::copy(run.data.begin(), run.data.end(), flash.begin() + run.address);
    }
    return flash;
}

enum class Format
{
    IntelHex,
    SRecords,
};

struct Layout
{
    const char* name;
    Format format;
    // Runs as a function of the chip, so that page-relative sizes fit each one.
    std::vector<DataRun> (*runs)(const Chip& chip);
};

std::vector<DataRun> OnePage(const Chip& chip)
{
    return {{0, SpinningProgram(chip.pageSize, 1)}};
}

std::vector<DataRun> PartialLastPage(const Chip& chip)
{
    // Three full pages and 17 bytes of a fourth: 401 bytes with 128-byte pages, 209 with 64-byte
    // ones.
    return {{0, SpinningProgram(3 * chip.pageSize + 17, 2)}};
}

std::vector<DataRun> TwoSegments(const Chip& chip)
{
    // The first run ends 44 bytes into a page on both chips. The second starts at page 16, address
    // 2048 or 1024, so a gap of untouched pages lies between them.
    return {{0, SpinningProgram(300, 3)},
            {static_cast<uint16_t>(16 * chip.pageSize), ProgramBytes(200, 4)}};
}

std::vector<DataRun> FillsTheApplicationArea(const Chip& chip)
{
    // Uses the area to its last byte: 124 pages of 128 bytes or 120 pages of 64.
    return {{0, SpinningProgram(chip.applicationSize, 5)}};
}

struct Case
{
    Chip chip;
    Layout layout;
};

// For ctest's lines: the names, not the records' bytes.
void PrintTo(const Chip& chip, std::ostream* out)
{
    *out << chip.mcu;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of `Case`.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.chip.mcu << " " << c.layout.name;
}

// GoogleTest accepts only letters, digits and underscores here, and each name must be unique, as
// in "atmega168_OnePage".
std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.chip.mcu) + "_" + info.param.layout.name;
}

class OptibootDownload : public ::testing::TestWithParam<Case>
{
};

} // namespace

TEST_P(OptibootDownload, FlashHoldsTheImageAfterAVerifiedDownload)
{
    const Chip& chip = GetParam().chip;
    const Layout& layout = GetParam().layout;
    std::vector<DataRun> runs = layout.runs(chip);
    TempDir dir;
    std::string file = layout.format == Format::IntelHex ? dir.file("app.hex", IntelHex(runs))
                                                         : dir.file("app.s19", SRecords(runs));

    AvrBoard board(AVR_BOARD_BINARY, {"--mcu", chip.mcu, "--wait-open"});
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"-p", board.linePath(), "-b", "115200", file});
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", kWait)) << tarvik.out();

    // Taken before the signal, so the checks below see only what was printed up to then.
    std::string out = tarvik.out();
    EXPECT_NE(std::string::npos, out.find("Bootloader detected\n"
                                          "Found: " +
                                          std::string(chip.deviceName) + "\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    // Tarvik goes on running after a download, so it is ended here, before the board is stopped
    // and its flash collected.
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    // Compares the whole application area, so a stray write into a gap or behind the image fails
    // as well as a wrong byte.
    EXPECT_EQ(FlashImage(runs, chip.applicationSize), flash);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OptibootDownload,
    ::testing::Values(
        Case{kATmega168, {"OnePage", Format::IntelHex, OnePage}},
        Case{kATmega168, {"PartialLastPage", Format::IntelHex, PartialLastPage}},
        Case{kATmega168, {"TwoSegments", Format::SRecords, TwoSegments}},
        Case{kATmega168, {"FillsTheApplicationArea", Format::IntelHex, FillsTheApplicationArea}},
        Case{kATmega8, {"OnePage", Format::SRecords, OnePage}},
        Case{kATmega8, {"PartialLastPage", Format::IntelHex, PartialLastPage}},
        Case{kATmega8, {"TwoSegments", Format::IntelHex, TwoSegments}},
        Case{kATmega8, {"FillsTheApplicationArea", Format::SRecords, FillsTheApplicationArea}}),
    CaseName);

class OptibootApplication : public ::testing::TestWithParam<Chip>
{
};

TEST_P(OptibootApplication, DownloadedApplicationGreetsAfterStarting)
{
    const Chip& chip = GetParam();
    std::string hex = std::string(HELLO_DIR) + "/hello_" + chip.mcu + ".hex";
    // The .hex file is what gets downloaded; the .bin file is the independent reference for the
    // flash.
    Bytes program = ReadWholeFile(std::string(HELLO_DIR) + "/hello_" + chip.mcu + ".bin");
    // An empty reference would let the flash comparison at the end pass without comparing a byte.
    ASSERT_FALSE(program.empty());

    AvrBoard board(AVR_BOARD_BINARY, {"--mcu", chip.mcu, "--wait-open"});
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"-p", board.linePath(), "-b", "115200", hex});
    // One search string spans both parts, so the greeting must follow the start message directly,
    // in green.
    ASSERT_TRUE(
        tarvik.waitForOutput("Starting...\n\n" + Green("Hello from tarvik's demo board!"), kWait))
        << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    // Keeps the iterator range below inside the flash that was read back.
    ASSERT_GE(flash.size(), program.size());
    EXPECT_EQ(program, Bytes(flash.begin(), flash.begin() + program.size()));
}

INSTANTIATE_TEST_SUITE_P(Chips, OptibootApplication, ::testing::Values(kATmega168, kATmega8),
                         [](const auto& info) { return std::string(info.param.mcu); });

#else

// Without the simulator the suite fails visibly instead of passing with no download tried.
TEST(OptibootDownload, NeedsTheSimulatedBoard)
{
    FAIL() << "the simulated board was not built: simavr and avr-gcc are needed";
}

#endif
