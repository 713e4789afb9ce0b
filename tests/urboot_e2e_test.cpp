// tarvik --urboot on the simulated boards running urboot's published images, which start a
// vector bootloader's chip at address 0 as the chip does: a second upload reaches the bootloader
// only through the reset vector the first one patched, the application greets after each, the
// flash holds the image with the patch, a backup holds the application as it was built, and
// --erase and a file without a vector table do what they say. (The autobaud builds are not
// among the boards: simavr delivers whole bytes and no start bit for them to time.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "ReadFile.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#if defined(AVR_BOARD_BINARY) && defined(AVR_BOARD_URBOOT_DIR)

namespace
{

const char kGreeting[] = "Hello from tarvik's demo board!\r\n";
const Millis kReady(5000);
const Millis kRun(60000);
const size_t kVectorBytes = 4; // every chip here has more than 8 KiB of flash: JMP vectors

using Blocks = std::vector<std::pair<uint32_t, Bytes>>;

std::string HelloFile(const BoardKind& kind, const std::string& extension)
{
    return DemoFile(HELLO_DIR, "hello", kind, extension);
}

// The demo application, then more of a pattern after it, and a block wherever the case puts it.
Blocks Application(const BoardKind& kind, size_t size, uint8_t seed, const Blocks& more)
{
    Bytes app = ReadWholeFile(HelloFile(kind, "bin"));
    Bytes rest = ProgramBytes(size - app.size(), seed);
    app.insert(app.end(), rest.begin(), rest.end());
    Blocks blocks = {{0, app}};
    blocks.insert(blocks.end(), more.begin(), more.end());
    return blocks;
}

struct UrbootBoard
{
    BoardKind kind;
    unsigned vector;          // the vector bootloader's; 0: a bootloader in the boot section
    uint32_t bootloaderBytes; // at the top of the flash
    Blocks more;              // where the images reach besides their start
};

void PrintTo(const UrbootBoard& board, std::ostream* out)
{
    *out << board.kind.name;
}

// The flash as the file gives it over erased flash, with the vector patch of a vector
// bootloader: the reset vector's first word an RJMP back over the top of the flash to the
// bootloader (3f cf over 384 bytes, ff ce over 512), the file's reset jump in its vector.
Bytes PatchedFlash(const UrbootBoard& board, const Blocks& blocks)
{
    Bytes flash(board.kind.appFlashSize, 0xFF);
    for (const auto& block : blocks)
    {
        std::copy(block.second.begin(), block.second.end(), flash.begin() + block.first);
    }
    if (board.vector != 0)
    {
        std::copy_n(flash.begin(), kVectorBytes, flash.begin() + board.vector * kVectorBytes);
        uint32_t k = 0x1000 - board.bootloaderBytes / 2 - 1;
        flash[0] = uint8_t(k & 0xFF);
        flash[1] = uint8_t(0xC0 | (k >> 8 & 0x0F));
    }
    return flash;
}

// The bytes of a file tarvik wrote, from address 0 on.
Bytes FileBytes(const std::string& path)
{
    Bytes bytes;
    FileInfo* image = ReadFile(path.c_str());
    EXPECT_NE(image, nullptr) << path;
    for (const FileSegment* segment = image ? image->head : nullptr; segment;
         segment = segment->next)
    {
        bytes.resize(std::max<size_t>(bytes.size(), segment->address + segment->lenThisSegment),
                     0xFF);
        std::copy_n(segment->data, segment->lenThisSegment, bytes.begin() + segment->address);
    }
    FreeFile(image);
    return bytes;
}

// A run of tarvik that ends with its result: through the bootloader at its rate.
struct TarvikRun
{
    ExitInfo exit;
    std::string out;
};

TarvikRun Tarvik(const AvrBoard& board, const std::vector<std::string>& more)
{
    std::vector<std::string> args = {"--reset", "--urboot",       "--exit", "--no-memory",
                                     "-p",      board.linePath(), "-b",     "115200"};
    args.insert(args.end(), more.begin(), more.end());
    TarvikProcess tarvik(args, TarvikProcess::Input::DevNull);
    TarvikRun run;
    run.exit = tarvik.wait(kRun);
    run.out = tarvik.out() + tarvik.err();
    return run;
}

// Opening the stock board's line resets it; urboot waits for a second, then starts the
// application through its vector, and the application greets.
void ExpectGreeting(AvrBoard& board, const char* what)
{
    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());
    std::string heard = line.readUntil(kGreeting, Millis(4000));
    EXPECT_TRUE(Contains(heard, kGreeting)) << what << ": " << heard;
}

class UrbootUpload : public ::testing::TestWithParam<UrbootBoard>
{
};

// Two different images in a row, then the second again with --skip-same, which finds every page
// on the chip already, the patched reset vector seen through the patch as the file has it.
TEST_P(UrbootUpload, TwiceInARowAndTheApplicationGreetsAfterEach)
{
    const UrbootBoard& board = GetParam();
    const BoardKind& kind = board.kind;
    TempDir dir;
    AvrBoard avr(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(avr.waitReady(kReady));
    Blocks image;
    for (uint8_t seed : {0x21, 0x42})
    {
        image = Application(kind, 4 * kind.pageSize, seed, board.more);
        std::string file = dir.file("app.hex", IntelHexAnywhere(image));
        TarvikRun run = Tarvik(avr, {file});
        ASSERT_TRUE(run.exit.exited && run.exit.code == 0) << run.out;
        EXPECT_TRUE(Contains(run.out, "verified them")) << run.out;
        ExpectGreeting(avr, seed == 0x21 ? "the first upload" : "the second upload");
    }
    TarvikRun same = Tarvik(avr, {"--skip-same", dir.at("app.hex")});
    ASSERT_TRUE(same.exit.exited && same.exit.code == 0) << same.out;
    EXPECT_TRUE(Contains(same.out, "Wrote 0 of ")) << same.out;

    Bytes flash;
    avr.stop(flash);
    ASSERT_EQ(flash.size(), kind.appFlashSize);
    EXPECT_TRUE(flash == PatchedFlash(board, image));
}

const UrbootBoard kBoards[] = {
    // Each up to the last page below urboot.
    {kUrbootATmega328P, 25, 384, {{0x7e00, ProgramBytes(0x80, 0x11)}}},
    {kUrbootHardwareATmega328P, 0, 512, {{0x7d00, ProgramBytes(0x100, 0x12)}}},
    {kUrbootMinATmega328P, 25, 256, {{0x7e80, ProgramBytes(0x80, 0x13)}}},
    // Past 64 KiB, where the addresses take three bytes, and past 128 KiB.
    {kUrbootATmega1284P, 27, 512, {{0x10000, ProgramBytes(0x200, 0x14)}}},
    {kUrbootATmega2560, 40, 512, {{0x20000, ProgramBytes(0x200, 0x15)}}},
};

INSTANTIATE_TEST_SUITE_P(Images, UrbootUpload, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<UrbootBoard>& info)
                         { return std::string(info.param.kind.name); });

// The flash holds the patched vectors; the backup the application's own, as avr-gcc made them.
TEST(UrbootBackup, SavesTheApplicationAsItWasBuilt)
{
    const BoardKind& kind = kUrbootATmega328P;
    TempDir dir;
    AvrBoard avr(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(avr.waitReady(kReady));
    TarvikRun upload = Tarvik(avr, {HelloFile(kind, "hex")});
    ASSERT_TRUE(upload.exit.exited && upload.exit.code == 0) << upload.out;
    std::string backup = dir.at("backup.hex");
    TarvikRun read = Tarvik(avr, {"--read=" + backup});
    ASSERT_TRUE(read.exit.exited && read.exit.code == 0) << read.out;

    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    Bytes saved = FileBytes(backup);
    ASSERT_GE(saved.size(), hello.size());
    EXPECT_EQ(HexString(Bytes(saved.begin(), saved.begin() + hello.size())), HexString(hello));
    EXPECT_TRUE(std::all_of(saved.begin() + hello.size(), saved.end(),
                            [](uint8_t byte) { return byte == 0xFF; }));
    Bytes flash;
    avr.stop(flash);
    EXPECT_EQ(HexString(Bytes(flash.begin(), flash.begin() + 2)), "3F CF");
}

// A file whose first word is no jump has no vector table to patch: refused with one line and
// nothing written, unless --force, which writes it with the jump to urboot in its first word.
TEST(UrbootVectorTable, AFileWithoutOneIsRefusedUnlessForced)
{
    const BoardKind& kind = kUrbootATmega328P;
    TempDir dir;
    Bytes code = ProgramBytes(300, 0x33);
    code[0] = 0x11;
    code[1] = 0x24;
    std::string file = dir.file("code.hex", IntelHexAnywhere({{0, code}}));
    AvrBoard avr(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(avr.waitReady(kReady));

    TarvikRun refused = Tarvik(avr, {file});
    EXPECT_TRUE(refused.exit.exited && refused.exit.code == 1) << refused.out;
    EXPECT_EQ(Occurrences(refused.out, "ERROR: "), 1u) << refused.out;
    EXPECT_TRUE(Contains(refused.out, "ERROR: File '" + file +
                                          "' does not begin with a vector table (0x2411 at "
                                          "address 0 is no jump)"))
        << refused.out;
    EXPECT_FALSE(Contains(refused.out, "Programming")) << refused.out;

    TarvikRun forced = Tarvik(avr, {"--force", file});
    EXPECT_TRUE(forced.exit.exited && forced.exit.code == 0) << forced.out;
    Bytes flash;
    avr.stop(flash);
    Bytes expected = code;
    expected[0] = 0x3F;
    expected[1] = 0xCF;
    EXPECT_EQ(HexString(Bytes(flash.begin(), flash.begin() + code.size())), HexString(expected));
}

// The 256-byte build has no EEPROM, as its table says (an EEPROM command would reset it through
// its watchdog): --eeprom is refused with one line before anything is sent, and the EEPROM
// stays erased.
TEST(UrbootEeprom, IsRefusedOnTheBuildWithout)
{
    const BoardKind& kind = kUrbootMinATmega328P;
    TempDir dir;
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, ProgramBytes(64, 0x44)}}));
    AvrBoard avr(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(avr.waitReady(kReady));

    TarvikRun run = Tarvik(avr, {"--eeprom=" + file, HelloFile(kind, "hex")});
    EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << run.out;
    EXPECT_EQ(Occurrences(run.out, "ERROR: "), 1u) << run.out;
    EXPECT_TRUE(Contains(run.out, "ERROR: The bootloader (urboot 8.0) cannot write EEPROM: nothing "
                                  "was written\n"))
        << run.out;
    Bytes flash;
    avr.stop(flash);
    EXPECT_EQ(avr.eeprom(), Bytes(1024, 0xFF));
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t byte) { return byte == 0xFF; }));
}

// --erase leaves the flash below urboot as the file has it: through urboot's chip erase where the
// build has one, through erased pages where it has none (the 256-byte build).
class UrbootErase : public ::testing::TestWithParam<UrbootBoard>
{
};

TEST_P(UrbootErase, LeavesNothingOfTheProgramBefore)
{
    const UrbootBoard& board = GetParam();
    const BoardKind& kind = board.kind;
    TempDir dir;
    AvrBoard avr(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(avr.waitReady(kReady));
    Blocks before = Application(kind, 0x1000, 0x51, {});
    TarvikRun first = Tarvik(avr, {dir.file("before.hex", IntelHexAnywhere(before))});
    ASSERT_TRUE(first.exit.exited && first.exit.code == 0) << first.out;

    Blocks after = Application(kind, 3 * kind.pageSize, 0x52, {});
    TarvikRun erased = Tarvik(avr, {"--erase", dir.file("after.hex", IntelHexAnywhere(after))});
    ASSERT_TRUE(erased.exit.exited && erased.exit.code == 0) << erased.out;
    ExpectGreeting(avr, "after the erase");

    Bytes flash;
    avr.stop(flash);
    EXPECT_TRUE(flash == PatchedFlash(board, after));
}

const UrbootBoard kErasers[] = {
    {kUrbootATmega328P, 25, 384, {}},
    {kUrbootMinATmega328P, 25, 256, {}},
};

INSTANTIATE_TEST_SUITE_P(Builds, UrbootErase, ::testing::ValuesIn(kErasers),
                         [](const ::testing::TestParamInfo<UrbootBoard>& info)
                         { return std::string(info.param.kind.name); });

} // namespace

#else

TEST(UrbootUpload, NotBuilt)
{
    GTEST_SKIP() << "the simulated board is not built (no simavr or avr-gcc)";
}

#endif
