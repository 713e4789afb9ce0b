// The simulated board with the published urboot and optiboot 8.3 images, against avrdude: a
// vector bootloader's chip resets to address 0, so only the reset vector that avrdude patches
// brings it back to the bootloader, on erased flash the CPU runs up to the bootloader through
// the 0xFFFF words, and an application whose reset vector was not patched runs from reset and
// never lets the bootloader in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "AvrBoard.h"
#include "ProgramFiles.h"

#if defined(AVR_BOARD_BINARY) && defined(AVR_BOARD_URBOOT_DIR) && defined(AVRDUDE_BINARY)

namespace
{

using Clock = std::chrono::steady_clock;

const char kGreeting[] = "Hello from tarvik's demo board!\r\n";
const Millis kReady(5000);
const size_t kVectorSize = 4; // a JMP: every chip here has more than 8 KiB of flash

std::string HelloFile(const BoardKind& kind, const std::string& extension)
{
    return DemoFile(HELLO_DIR, "hello", kind, extension);
}

// The demo application followed by a pattern, `size` bytes in all: it greets as it is.
Bytes GreetingApplication(const BoardKind& kind, size_t size, uint8_t seed)
{
    Bytes image = ReadWholeFile(HelloFile(kind, "bin"));
    Bytes rest = ProgramBytes(size - image.size(), seed);
    image.insert(image.end(), rest.begin(), rest.end());
    return image;
}

// The application flash as avrdude leaves it after writing `blocks` over erased flash: for a
// vector bootloader, the image's reset jump moves to the bootloader's vector and the reset
// vector points at the bootloader, which the caller checks apart (`vector` 0: no patch).
Bytes ExpectedFlash(const BoardKind& kind, const std::vector<std::pair<uint32_t, Bytes>>& blocks,
                    unsigned vector, const Bytes& dumped)
{
    Bytes flash(kind.appFlashSize, 0xff);
    for (const auto& block : blocks)
        std::copy(block.second.begin(), block.second.end(), flash.begin() + block.first);
    if (vector == 0 || dumped.size() < kVectorSize)
        return flash;
    std::copy_n(flash.begin(), kVectorSize, flash.begin() + vector * kVectorSize);
    std::copy_n(dumped.begin(), kVectorSize, flash.begin());
    return flash;
}

// avrdude writes `file` into the flash over what it holds. urclock would also keep its metadata
// (the file's name and date) below the bootloader: the flash is to hold the image alone.
std::vector<std::string> Upload(const BoardKind& kind, const std::string& file)
{
    std::vector<std::string> actions = {"-D", "-U", "flash:w:" + file + ":i"};
    if (std::string(kind.avrdudeProgrammer) == "urclock")
        actions.push_back("-xnometadata");
    return actions;
}

// Opening the stock board's line resets it; the bootloader waits for a second, then starts the
// application, which greets.
void ExpectGreetingAfterTheBootloader(AvrBoard& board, const char* what)
{
    LineClient line(board.linePath());
    ASSERT_TRUE(line.isOpen());
    std::string heard = line.readUntil(kGreeting, Millis(4000));
    EXPECT_NE(heard.find(kGreeting), std::string::npos) << what << ": " << heard;
}

// On erased flash the ATmega328P resets to 0 and runs up to urboot; avrdude writes and
// verifies a 25 KiB application and patches its reset vector, and after its greeting a second
// upload gets to the bootloader only through that vector. The flash holds the second image,
// its reset jump in vector 25.
TEST(UrbootVectorBoard, AvrdudeUploadsTwiceThroughThePatchedResetVector)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = kUrbootATmega328P;
    TempDir dir;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady(kReady));
    Bytes image;
    for (uint8_t seed : {0x21, 0x42})
    {
        image = GreetingApplication(kind, 25 * 1024, seed);
        std::string file = dir.file("app.hex", IntelHexAnywhere({{0, image}}));
        AvrdudeRun avrdude = Avrdude(kind, board.linePath(), Upload(kind, file));
        ASSERT_TRUE(avrdude.exit.finished) << avrdude.err;
        ASSERT_EQ(avrdude.exit.code, 0) << avrdude.err;
        EXPECT_NE(avrdude.err.find("25600 bytes of flash verified"), std::string::npos)
            << avrdude.err;
        ExpectGreetingAfterTheBootloader(board, seed == 0x21 ? "first upload" : "second upload");
    }

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), kind.appFlashSize);
    EXPECT_TRUE(flash == ExpectedFlash(kind, {{0, image}}, 25, flash));
    // An RJMP from address 0 back over the top of the flash to urboot at 0x7e80.
    EXPECT_EQ(HexString(Bytes(flash.begin(), flash.begin() + 2)), HexString({0x3f, 0xcf}));
}

// The application straight from its build, reset vector and all, in the flash under the
// vector bootloader: the chip as installed (BOOTRST unprogrammed) runs it from reset, and the
// bootloader never answers, not even after the reset that opening the line makes; a board that
// resets into the boot section would answer and so hide the missing patch.
TEST(UrbootVectorBoard, AnUnpatchedApplicationRunsFromResetAndKeepsTheBootloaderOut)
{
    const BoardKind& kind = kUrbootATmega328P;
    const Bytes kGetSync = {0x30, 0x20};
    struct Case
    {
        const char* name;
        int bootReset;
        Bytes answer; // to GET_SYNC, 200 ms after the open
    } cases[] = {
        {"as installed", -1, kGetSync}, // the application's echo
        {"reset into the boot section", 1, {0xa0, 0x77}},
    };
    for (const Case& c : cases)
    {
        BoardOptions options = StockForm(kind);
        options.loadFlash = HelloFile(kind, "bin");
        options.bootReset = c.bootReset;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.name;
        LineClient line(board.linePath());
        ASSERT_TRUE(line.isOpen()) << c.name;
        auto opened = Clock::now();
        if (c.bootReset != 1)
        {
            // Past the chip's start-up the application greets at once, well before any
            // bootloader's window of a second could have ended.
            std::string heard = line.readUntil(kGreeting, Millis(1000));
            EXPECT_NE(heard.find(kGreeting), std::string::npos) << c.name << ": " << heard;
            EXPECT_LT(std::chrono::duration_cast<Millis>(Clock::now() - opened).count(), 900);
        }
        std::this_thread::sleep_until(opened + Millis(200));
        line.write(kGetSync);
        EXPECT_EQ(HexString(line.readExactly(2, Millis(1000))), HexString(c.answer)) << c.name;
    }
}

// avrdude uploads an image through each of the other published bootloaders, verifies it, and
// the application greets after the bootloader's window. The images reach the last page below
// each bootloader, and on the bigger chips lie past 64 KiB (the 1284P) and 128 KiB (the 2560)
// too, where urboot takes 24-bit addresses. The vector bootloaders' flash holds the image's
// reset jump in their vector.
struct ImageUpload
{
    BoardKind kind;
    unsigned vector; // the vector bootloader's, 0 for none
    std::vector<std::pair<uint32_t, Bytes>> blocks;
};

void PrintTo(const ImageUpload& upload, std::ostream* out)
{
    *out << upload.kind.name;
}

std::string UploadName(const ::testing::TestParamInfo<ImageUpload>& info)
{
    return info.param.kind.name;
}

class PublishedBootloader : public ::testing::TestWithParam<ImageUpload>
{
};

TEST_P(PublishedBootloader, AvrdudeUploadsAndTheApplicationGreets)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const ImageUpload& upload = GetParam();
    const BoardKind& kind = upload.kind;
    std::vector<std::pair<uint32_t, Bytes>> blocks = upload.blocks;
    blocks.insert(blocks.begin(), {0, ReadWholeFile(HelloFile(kind, "bin"))});
    uint32_t lastPage = static_cast<uint32_t>(kind.appFlashSize - kind.pageSize);
    blocks.push_back({lastPage, ProgramBytes(kind.pageSize, 0x99)});
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHexAnywhere(blocks));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady(kReady));

    AvrdudeRun avrdude = Avrdude(kind, board.linePath(), Upload(kind, file));
    ASSERT_TRUE(avrdude.exit.finished) << avrdude.err;
    ASSERT_EQ(avrdude.exit.code, 0) << avrdude.err;
    EXPECT_NE(avrdude.err.find("bytes of flash verified"), std::string::npos) << avrdude.err;
    {
        LineClient line(board.linePath());
        ASSERT_TRUE(line.isOpen());
        std::string heard = line.readUntil(kGreeting, Millis(4000));
        ASSERT_NE(heard.find(kGreeting), std::string::npos) << heard;
        // The application runs on: its next greeting comes a second later, not after a reset
        // (optiboot 8.3 leaves the watchdog to be stopped once the reset flags say EXTRF too).
        auto first = Clock::now();
        heard = line.readUntil(kGreeting, Millis(2000));
        EXPECT_NE(heard.find(kGreeting), std::string::npos) << heard;
        EXPECT_GE(std::chrono::duration_cast<Millis>(Clock::now() - first).count(), 900);
    }

    Bytes flash;
    board.stop(flash);
    ASSERT_EQ(flash.size(), kind.appFlashSize);
    EXPECT_TRUE(flash == ExpectedFlash(kind, blocks, upload.vector, flash));
    if (upload.vector)
    {
        Bytes reset(flash.begin(), flash.begin() + kVectorSize);
        Bytes ownReset(blocks[0].second.begin(), blocks[0].second.begin() + kVectorSize);
        EXPECT_NE(HexString(reset), HexString(ownReset));
    }
}

const ImageUpload kUploads[] = {
    {kUrbootMinATmega328P, 25, {}},
    {kUrbootHardwareATmega328P, 0, {}},
    {kUrbootATmega644P, 27, {{0x8000, ProgramBytes(0x200, 0x11)}}},
    {kUrbootATmega1284P, 27, {{0xff00, ProgramBytes(0x300, 0x12)}}},
    {kUrbootATmega2560, 40, {{0x1ff00, ProgramBytes(0x300, 0x13)}}},
    {kOptiboot8ATmega328P, 0, {}},
    {kBigbootATmega328P, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Images, PublishedBootloader, ::testing::ValuesIn(kUploads), UploadName);

} // namespace

#else

TEST(UrbootBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated board is not built (no simavr or avr-gcc)";
}

#endif
