// The STK500 engine in-process: it is fed the target's bytes one at a time, as the reader thread
// would, over a real pseudo-terminal.

#include <cctype>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "DownloadImage.h"
#include "Engine.h"
#include "EngineFixture.h"
#include "ImageSegments.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "ReadFile.h"
#include "StateSTK500.h"
#include "Terminal.h"
#include "Stk500Target.h"
#include "TempDir.h"
#include "TestImage.h"
#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Bounds one whole pump() call, not a single read, and also each exact read of what the host sent.
// It only decides how long a failing test takes, since a passing one returns as soon as its
// condition holds.
const Millis kTimeout(5000);

// The three bytes the target answers to the signature command 0x75. The engine finds the chip by
// them, while the flash size is given to the target separately, so a test must pass a size that
// fits the signature.
const Bytes kATMega48 = {0x1E, 0x92, 0x05};
const Bytes kATMega8 = {0x1E, 0x93, 0x07};
const Bytes kATMega16 = {0x1E, 0x94, 0x03};
const Bytes kATMega128 = {0x1E, 0x97, 0x02};

// Joins the parts in the order given, so that an expected wire exchange can be written with one
// command per row. An empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class Stk500Engine : public EngineFixture
{
  protected:
    void begin() { m_engine->Begin(); }

    // True once the engine has handed the line to the terminal.
    bool handsOver() const { return !m_engine->HoldsLine(); }

    // The reader thread's work: every byte the target sends goes to the engine until `done`
    // holds or the deadline passes.
    void pump(const std::function<bool()>& done)
    {
        auto deadline = Clock::now() + kTimeout;
        while (!done())
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left.count() <= 0 || !WaitReadable(m_pty.slave(), left))
            {
                ADD_FAILURE() << "the engine did not get where the test waited for";
                break;
            }
            uint8_t block[256];
            ssize_t n = read(m_pty.slave(), block, sizeof block);
            for (ssize_t i = 0; i < n && !done(); ++i)
            {
                m_engine->HandleByte(block[i]);
            }
        }
    }

    void pumpUntilEnd()
    {
        pump([this] { return handsOver(); });
    }

    // The whole download; true when the engine handed the line over in the end.
    bool runDownload(Stk500Target& target)
    {
        begin();
        target.announce();
        pumpUntilEnd();
        return handsOver();
    }

    // Feeds bytes straight to the engine, with no target behind the line; true when the engine
    // has handed the line over.
    bool feed(const Bytes& bytes)
    {
        for (uint8_t byte : bytes)
        {
            m_engine->HandleByte(byte);
        }
        return handsOver();
    }

    // Reads the master end directly, so it is for tests that use feed(). A Stk500Target on the
    // same master would compete for these bytes.
    Bytes hostSent(size_t count) { return m_pty.readExactly(count, kTimeout); }
    // Used after hostSent() has taken the expected bytes, or alone when none are expected. An
    // empty result shows that the host stayed silent.
    Bytes hostSentMore() { return m_pty.readUntilQuiet(Millis(100), Millis(500)); }

    void SetUp() override
    {
        EngineFixture::SetUp();
        m_engine = MakeStk500Engine(setup());
    }

    std::unique_ptr<DownloadEngine> m_engine;
};

// Returns copies of the complete commands in sending order, with the code still at index 0, so
// arguments start at index 1.
std::vector<Bytes> CommandsWithCode(Stk500Target& target, uint8_t code)
{
    std::vector<Bytes> found;
    for (const auto& command : target.commands())
    {
        if (command.code == code)
        {
            found.push_back(command.bytes);
        }
    }
    return found;
}

// Word addresses in the order the host loaded them.
std::vector<uint16_t> LoadAddresses(Stk500Target& target)
{
    std::vector<uint16_t> addresses;
    for (const Bytes& command : CommandsWithCode(target, 0x55))
    {
        // The address travels low byte first: 55 20 00 gives word 0x0020, which is byte 0x40, the
        // second page of a chip with 64-byte pages.
        addresses.push_back(static_cast<uint16_t>(command[1] | (command[2] << 8)));
    }
    return addresses;
}

// Proving that the host sends nothing more needs a bounded wait for what must not come.
bool NothingMoreArrives(Stk500Target& target)
{
    // The limit is one byte more than has arrived up to this call, so a timeout is the good
    // result. Extra bytes that came in earlier go unnoticed here, which is why callers also check
    // the commands or their count.
    return !target.waitForWireBytes(target.wire().size() + 1, Millis(150));
}

TEST_F(Stk500Engine, WorkedExchangeIsExactOnTheWireAndInTheLog)
{
    Bytes program = Pattern(100, 0x11);
    TestImage image;
    image.run(0, program);
    useImage(image);
    Stk500Target target(m_pty.master(), kATMega8, 8192);
    target.setVersions(0x02, 0x04, 0x05);

    EXPECT_TRUE(runDownload(target));

    Bytes page1(program.begin(), program.begin() + 64);
    Bytes page2 = Concat({Bytes(program.begin() + 64, program.end()), Bytes(28, 0xFF)});
    Bytes expected = Concat({
        {0x30, 0x20},
        {0x41, 0x80, 0x20},
        {0x41, 0x81, 0x20},
        {0x41, 0x82, 0x20},
        {0x75, 0x20},
        {0x50, 0x20},
        {0x55, 0x00, 0x00, 0x20},
        {0x64, 0x00, 0x40, 0x46},
        page1,
        {0x20},
        {0x55, 0x20, 0x00, 0x20},
        {0x64, 0x00, 0x40, 0x46},
        page2,
        {0x20},
        {0x55, 0x00, 0x00, 0x20},
        {0x74, 0x00, 0x40, 0x46, 0x20},
        {0x55, 0x20, 0x00, 0x20},
        {0x74, 0x00, 0x40, 0x46, 0x20},
        {0x51, 0x20},
    });
    EXPECT_EQ(HexString(target.wire()), HexString(expected));
    EXPECT_EQ(log(), "Bootloader detected\n"
                     "Found: ATMega8\n"
                     "\nProgramming - ##"
                     "\n  Verifying - ##"
                     "\n\n"
                     "Starting...\n\n");
    EXPECT_EQ(target.flash(0, 128), Concat({page1, page2}));
}

// Runs are given in byte addresses, the expected pages in 16-bit words, so a run at 0x200 begins
// at word address 0x100.
struct LayoutCase
{
    const char* label;
    Bytes signature;
    uint32_t flashSize;
    std::vector<std::pair<uint32_t, size_t>> runs; // address, length
    std::vector<uint16_t> wordAddresses;           // of the pages, in writing order
};

// Parameters print as their label, which keeps test names and failure messages readable.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500Layouts : public Stk500Engine, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(Stk500Layouts, EveryPageIsWrittenThenVerifiedInImageOrder)
{
    const LayoutCase& c = GetParam();
    TestImage image;
    std::vector<Bytes> contents;
    for (size_t i = 0; i < c.runs.size(); ++i)
    {
        contents.push_back(Pattern(c.runs[i].second, static_cast<uint8_t>(0x30 + i)));
        image.run(c.runs[i].first, contents.back());
    }
    useImage(image);
    Stk500Target target(m_pty.master(), c.signature, c.flashSize);

    EXPECT_TRUE(runDownload(target));

    std::vector<uint16_t> bothPasses = c.wordAddresses;
    bothPasses.insert(bothPasses.end(), c.wordAddresses.begin(), c.wordAddresses.end());
    EXPECT_EQ(LoadAddresses(target), bothPasses);
    std::string hashes(c.wordAddresses.size(), '#');
    EXPECT_TRUE(Contains(log(), "\nProgramming - " + hashes + "\n  Verifying - " + hashes +
                                    "\n\nStarting...\n\n"))
        << log();
    for (size_t i = 0; i < c.runs.size(); ++i)
    {
        EXPECT_EQ(target.flash(c.runs[i].first, contents[i].size()), contents[i]) << i;
    }
    EXPECT_EQ(target.writesOutsideFlash(), 0u);
}

// For the 1500-byte run, 1024 bytes fill eight 128-byte pages and the other 476 take four more.
// The twelve addresses go from word 0x080 in steps of 0x40 up to 0x340. In the last case, byte
// 0x1FE00 is word 0xFF00, and 300 bytes need two 256-byte pages that lie 0x80 words apart.
INSTANTIATE_TEST_SUITE_P(
    PageSizes, Stk500Layouts,
    ::testing::Values(
        // Two segments: the second starts with a fresh load address after the first's last page.
        LayoutCase{"ATMega8_64",
                   kATMega8,
                   8192,
                   {{0x000, 100}, {0x200, 70}},
                   {0x000, 0x020, 0x100, 0x120}},
        // One run longer than a segment, split at 1024 bytes, with a partial last page.
        LayoutCase{
            "ATMega16_128",
            kATMega16,
            16384,
            {{0x100, 1500}},
            {0x080, 0x0C0, 0x100, 0x140, 0x180, 0x1C0, 0x200, 0x240, 0x280, 0x2C0, 0x300, 0x340}},
        // Above 64 KiB the word address still fits 16 bits.
        LayoutCase{"ATMega128_256",
                   kATMega128,
                   131072,
                   {{0x00000, 10}, {0x1FE00, 300}},
                   {0x0000, 0xFF00, 0xFF80}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

TEST_F(Stk500Engine, VerifyFailureStopsAndARestartByteIsAFramingError)
{
    TestImage image;
    image.run(0, Pattern(200, 0x01));
    useImage(image);
    Stk500Target target(m_pty.master(), kATMega8, 8192);
    target.corruptReadBackAt(0x85);

    begin();
    target.announce();
    pump([&] { return Contains(log(), "Verify failed"); });

    EXPECT_TRUE(Contains(log(), "\n  Verifying - ###ERROR: Verify failed at 0x0080\n")) << log();
    EXPECT_FALSE(handsOver());
    // Nothing follows the failed page's read: no next page, no leaving programming mode.
    EXPECT_TRUE(NothingMoreArrives(target));
    auto commands = target.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().code, 0x74);
    EXPECT_TRUE(target.inProgrammingMode());

    // A 0x00 now is no restart: the engine was not told to leave programming mode.
    target.send({0x00});
    pumpUntilEnd();
    EXPECT_TRUE(Contains(log(), "ERROR: Verify failed at 0x0080\n"
                                "ERROR: InSync: unexpected character received: 0x00\n"
                                "ERROR: Switching to logging mode\n"))
        << log();
    EXPECT_FALSE(Contains(log(), "Starting..."));
}

// The target's fault is a function applied before the download starts. The error line includes its
// newline, because the test appends the line that must follow directly.
struct FramingCase
{
    const char* label;
    std::function<void(Stk500Target&)> misbehave;
    size_t commandsSent;
    const char* errorLine;
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500Framing : public Stk500Engine, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(Stk500Framing, UnexpectedByteEndsTheEngine)
{
    const FramingCase& c = GetParam();
    TestImage image;
    image.run(0, Pattern(64, 0x01));
    useImage(image);
    Stk500Target target(m_pty.master(), kATMega8, 8192);
    c.misbehave(target);

    EXPECT_TRUE(runDownload(target));

    EXPECT_TRUE(Contains(log(), std::string(c.errorLine) + "ERROR: Switching to logging mode\n"))
        << log();
    EXPECT_FALSE(Contains(log(), "Starting..."));
    EXPECT_TRUE(NothingMoreArrives(target));
    EXPECT_EQ(target.commandCount(), c.commandsSent);
}

// Positions count commands from 1, so a fault in the answer to command 2 means that exactly two
// were sent. The restart byte comes after the eleventh and last command, so there the whole
// exchange has gone out.
INSTANTIATE_TEST_SUITE_P(
    Errors, Stk500Framing,
    ::testing::Values(FramingCase{"InSyncIsFF", [](Stk500Target& t) { t.replaceInSyncAt(2, 0xFF); },
                                  2, "ERROR: InSync: unexpected character received: 0xff\n"},
                      // The third command's answer carries a data byte before its OK.
                      FramingCase{"OkIsWrongAfterData",
                                  [](Stk500Target& t) { t.replaceOkAt(3, 0x11); }, 3,
                                  "ERROR: WaitingForOK: unexpected character received: 0x11\n"},
                      FramingCase{"RestartIsNotZero",
                                  [](Stk500Target& t) { t.setRestartByte(0x55); }, 11,
                                  "ERROR: InSync: unexpected character received: 0x55\n"}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.label; });

TEST_F(Stk500Engine, WithoutADownloadFileTheBootloaderIsOnlyLogged)
{
    m_options.programPath = nullptr;
    EXPECT_EQ(m_engine->Begin(), EngineReport::Terminal);
    EXPECT_TRUE(feed({'o', 0x00}));
    EXPECT_TRUE(hostSentMore().empty());
    EXPECT_FALSE(Contains(log(), "Bootloader detected"));
}

TEST_F(Stk500Engine, BeforeTheAnnouncementTheLineIsATerminal)
{
    TestImage image;
    image.run(0, Pattern(64, 0x01));
    useImage(image);

    // Text is echoed; 0x14 and 0x10 mean nothing yet; 0x00 inside a framed packet still
    // announces the bootloader and never reaches the packet decoder.
    begin();
    EXPECT_FALSE(feed({'h', 'i', 0x14, 0x10, PKT_ETX, 0x00}));
    EXPECT_TRUE(Contains(log(), "\x1b[1;32mh\x1b[0m\x1b[1;32mi\x1b[0m")) << log();
    EXPECT_TRUE(Contains(log(), "Bootloader detected\n"));
    EXPECT_EQ(HexString(hostSent(2)), "30 20");
    EXPECT_TRUE(hostSentMore().empty());
}

TEST_F(Stk500Engine, ZeroBytesInsideResponseDataAreData)
{
    TestImage image;
    image.run(0, Pattern(64, 0x01));
    useImage(image);
    gVerbose = 1;

    begin();
    feed({0x00});
    feed({0x14, 0x10});                           // sync
    feed({0x14, 0x00, 0x10});                     // hardware version 0
    feed({0x14, 0x00, 0x10});                     // software major 0
    feed({0x14, 0x07, 0x10});                     // software minor 7
    EXPECT_FALSE(feed({0x14, 0x1E, 0x00, 0x07})); // no row has this signature
    EXPECT_TRUE(feed({0x10}));

    EXPECT_EQ(log(), "Bootloader detected\n"
                     "HW Ver: 0x00\n"
                     "SW Major: 0x00\n"
                     "SW Minor: 0x07\n"
                     "Signature: 1e 00 07\n"
                     "ERROR: Unknown device signature: 1e 00 07\n"
                     "ERROR: Switching to logging mode\n");
    EXPECT_EQ(HexString(hostSent(13)), "30 20 41 80 20 41 81 20 41 82 20 75 20");
    EXPECT_TRUE(hostSentMore().empty());
}

// The error is a piece of the expected log, not always a full line. An accepted image must also
// arrive in flash.
struct RefusalCase
{
    const char* label;
    Bytes signature;
    uint32_t flashSize;
    std::vector<std::pair<uint32_t, size_t>> runs;
    const char* error; // null: the image is accepted
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500ImageChecks : public Stk500Engine, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Stk500ImageChecks, ImageIsCheckedAgainstTheDeviceBeforeProgramming)
{
    const RefusalCase& c = GetParam();
    TestImage image;
    for (const auto& r : c.runs)
    {
        image.run(r.first, Pattern(r.second, 0x42));
    }
    useImage(image);
    Stk500Target target(m_pty.master(), c.signature, c.flashSize);

    EXPECT_TRUE(runDownload(target));

    if (c.error == nullptr)
    {
        EXPECT_TRUE(Contains(log(), "Starting...\n\n")) << log();
        EXPECT_FALSE(Contains(log(), "ERROR")) << log();
        for (const auto& r : c.runs)
        {
            EXPECT_EQ(target.flash(r.first, r.second), Pattern(r.second, 0x42));
        }
        return;
    }
    EXPECT_TRUE(Contains(log(), "Found: ")) << log();
    EXPECT_TRUE(Contains(log(), c.error)) << log();
    EXPECT_TRUE(Contains(log(), "ERROR: Switching to logging mode\n")) << log();
    EXPECT_FALSE(Contains(log(), "Programming"));
    EXPECT_TRUE(NothingMoreArrives(target));
    // Sync, three parameters, signature; programming mode is never entered.
    EXPECT_EQ(target.commandCount(), 5u);
    EXPECT_FALSE(target.inProgrammingMode());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Stk500ImageChecks,
    ::testing::Values(
        RefusalCase{"Empty", kATMega8, 8192, {}, "ERROR: File 'test.hex' holds no data"},
        // The ATMega48's boot size equals its flash size: the whole flash is the limit.
        RefusalCase{"EndsAtFlashEnd", kATMega48, 4096, {{0xF00, 0x100}}, nullptr},
        RefusalCase{"OneBytePastFlash",
                    kATMega48,
                    4096,
                    {{0xF00, 0x101}},
                    "ERROR: File 'test.hex' does not fit in the 4096 bytes of flash of the "
                    "ATMega48\n"},
        // A segment without data takes no page: neither one past the flash's end nor one
        // over a page that other data filled writes anything.
        RefusalCase{"EmptySegmentAtFlashEnd", kATMega8, 8192, {{0, 10}, {0x2000, 0}}, nullptr},
        RefusalCase{"EmptySegmentOverData", kATMega8, 8192, {{0, 16}, {0, 0}}, nullptr},
        RefusalCase{"FarBeyondFlash",
                    kATMega128,
                    131072,
                    {{0xFFFFFF00, 0x100}},
                    "does not fit in the 131072 bytes"},
        // Segments that start inside a page make whole pages, their holes erased.
        RefusalCase{"InsidePage", kATMega16, 16384, {{0, 10}, {0x220, 10}}, nullptr},
        RefusalCase{"OddAddress", kATMega8, 8192, {{0x41, 10}}, nullptr}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// An ELF file built for another AVR family than the chip's is refused once the chip has
// answered, before anything is written; one built for the chip's own family is written. The
// files are the toolchain's own, the same small program built for an ATmega328P and for an
// ATmega2560: the latter fits the ATmega328P's flash, and would be written and verified there.
struct ElfFamilyCase
{
    const char* label;
    const char* file; // built by make-elf-fixtures.sh
    Bytes signature;
    uint32_t flashSize;
    const char* error; // after the file's name; null: the file is written
};

void PrintTo(const ElfFamilyCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500ElfFamilies : public Stk500Engine, public ::testing::WithParamInterface<ElfFamilyCase>
{
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        std::string command = "sh '" + std::string(TARVIK_TEST_DATA) +
                              "/elf/make-elf-fixtures.sh' '" + s_dir->path() + "'";
        s_built = system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static TempDir* s_dir;
    static bool s_built;
};

TempDir* Stk500ElfFamilies::s_dir = nullptr;
bool Stk500ElfFamilies::s_built = false;

TEST_P(Stk500ElfFamilies, AnElfForAnotherFamilyIsRefusedBeforeTheFirstWrite)
{
    const ElfFamilyCase& c = GetParam();
    ASSERT_TRUE(s_built) << "the toolchain did not build the ELF files";
    std::string path = s_dir->at(c.file);
    FileInfo* image = ReadFile(path.c_str());
    ASSERT_NE(image, nullptr);
    std::vector<Segment> segments = SegmentsOf(image);
    m_options.programPath = image->fileName;
    m_board->UseImage(ImagePtr(image));
    Stk500Target target(m_pty.master(), c.signature, c.flashSize);

    EXPECT_TRUE(runDownload(target));

    if (c.error == nullptr)
    {
        EXPECT_TRUE(Contains(log(), "Starting...\n\n")) << log();
        EXPECT_FALSE(Contains(log(), "ERROR")) << log();
        for (const Segment& segment : segments)
        {
            EXPECT_EQ(target.flash(segment.address, segment.bytes.size()), segment.bytes);
        }
        return;
    }
    EXPECT_TRUE(Contains(log(), "ERROR: File '" + path + "' " + c.error + "\n")) << log();
    EXPECT_FALSE(Contains(log(), "Programming")) << log();
    EXPECT_TRUE(NothingMoreArrives(target));
    // Sync, three parameters, signature; programming mode is never entered.
    EXPECT_EQ(target.commandCount(), 5u);
    EXPECT_TRUE(CommandsWithCode(target, 0x64).empty());
    EXPECT_FALSE(target.inProgrammingMode());
}

INSTANTIATE_TEST_SUITE_P(
    Toolchain, Stk500ElfFamilies,
    ::testing::Values(
        ElfFamilyCase{"Avr6ForAnATMega328P",
                      "big.elf",
                      {0x1E, 0x95, 0x0F},
                      32768,
                      "was built for avr6 (ATmega2560 and the like), not for the ATMega328P "
                      "(avr5): nothing was written"},
        // The ATmega1280 holds the ATmega328P's program, but not as code that runs.
        ElfFamilyCase{"Avr5ForAnATMega1280",
                      "plain.elf",
                      {0x1E, 0x97, 0x03},
                      131072,
                      "was built for avr5 (ATmega328P and the like), not for the ATMega1280 "
                      "(avr51): nothing was written"},
        ElfFamilyCase{"Avr5ForAnATMega328P", "plain.elf", {0x1E, 0x95, 0x0F}, 32768, nullptr},
        // Another chip of the same family: the file does not tell them apart.
        ElfFamilyCase{"Avr5ForAnATMega168", "plain.elf", {0x1E, 0x94, 0x06}, 16384, nullptr}),
    [](const ::testing::TestParamInfo<ElfFamilyCase>& info) { return info.param.label; });

struct ChipCase
{
    const char* name; // as logged; null: the chip is refused
    Bytes signature;
    uint32_t flashSize;
    uint32_t pageSize;
};

void PrintTo(const ChipCase& c, std::ostream* os)
{
    *os << (c.name ? c.name : "refused");
}

class Stk500Chips : public Stk500Engine, public ::testing::WithParamInterface<ChipCase>
{
};

// The chips of Arduino-class boards: each is found by its signature and written in pages of
// its own size.
TEST_P(Stk500Chips, SignatureSelectsTheChipAndItsPageSize)
{
    const ChipCase& c = GetParam();
    TestImage image;
    image.run(0, Pattern(300, 0x5A));
    useImage(image);
    Stk500Target target(m_pty.master(), c.signature, c.flashSize);

    EXPECT_TRUE(runDownload(target));

    if (c.name == nullptr)
    {
        EXPECT_TRUE(Contains(log(), "reaches past the 128 KiB")) << log();
        EXPECT_TRUE(Contains(log(), "--stk500v2")) << log();
        EXPECT_FALSE(Contains(log(), "Found: ")) << log();
        EXPECT_FALSE(target.inProgrammingMode());
        EXPECT_EQ(target.commandCount(), 5u);
        return;
    }
    EXPECT_TRUE(Contains(log(), std::string("Found: ") + c.name + "\n")) << log();
    EXPECT_TRUE(Contains(log(), "Starting...\n\n")) << log();
    EXPECT_EQ(target.flash(0, 300), Pattern(300, 0x5A));
    std::vector<Bytes> writes = CommandsWithCode(target, 0x64);
    ASSERT_EQ(writes.size(), (300 + c.pageSize - 1) / c.pageSize);
    EXPECT_EQ(uint32_t(writes[0][1] << 8 | writes[0][2]), c.pageSize);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Stk500Chips,
    ::testing::Values(ChipCase{"ATMega328P", {0x1E, 0x95, 0x0F}, 32768, 128},
                      ChipCase{"ATMega328", {0x1E, 0x95, 0x14}, 32768, 128},
                      ChipCase{"ATMega328PB", {0x1E, 0x95, 0x16}, 32768, 128},
                      ChipCase{"ATMega168P/PA", {0x1E, 0x94, 0x0B}, 16384, 128},
                      ChipCase{"ATMega88P/PA", {0x1E, 0x93, 0x0F}, 8192, 64},
                      ChipCase{"ATMega48P/PA", {0x1E, 0x92, 0x0A}, 4096, 64},
                      ChipCase{"ATMega324P", {0x1E, 0x95, 0x08}, 32768, 128},
                      ChipCase{"ATMega324PA", {0x1E, 0x95, 0x11}, 32768, 128},
                      ChipCase{"ATMega644P/PA", {0x1E, 0x96, 0x0A}, 65536, 256},
                      ChipCase{"ATMega1284", {0x1E, 0x97, 0x06}, 131072, 256},
                      ChipCase{"ATMega1284P", {0x1E, 0x97, 0x05}, 131072, 256},
                      ChipCase{"ATMega1280", {0x1E, 0x97, 0x03}, 131072, 256},
                      ChipCase{"ATMega1281", {0x1E, 0x97, 0x04}, 131072, 256},
                      // An ATmega2560: its upper flash is out of the word address's reach.
                      ChipCase{nullptr, {0x1E, 0x98, 0x01}, 262144, 256}),
    [](const ::testing::TestParamInfo<ChipCase>& info)
    {
        // The refused chip has no logged name, and a std::string must not be built from null.
        std::string name = info.param.name ? info.param.name : "ATMega2560";
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so
        // "ATMega168P/PA" becomes "ATMega168P_PA". The results must also stay distinct within the
        // suite.
        for (char& ch : name)
        {
            // The cast matters because isalnum() is undefined for a negative char.
            if (!isalnum(static_cast<unsigned char>(ch)))
            {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(Stk500Engine, VerboseAndDebugLinesTraceEveryStep)
{
    TestImage image;
    image.run(0, Pattern(100, 0x11));
    useImage(image);
    Stk500Target target(m_pty.master(), kATMega8, 8192);
    target.setVersions(0x02, 0x04, 0x05);
    gVerbose = 1;
    gDebug = 1;

    EXPECT_TRUE(runDownload(target));

    std::string text = log();
    for (const char* piece : {
             "StartSTK500\nBootloader detected\nSend: 0000: 30 20 ",
             "ProcessPacket: packetSize:0 gState:1\nGetParam( 0x80 )\nSend: 0000: 41 80 20 ",
             "ProcessPacket: packetSize:1 gState:2\nHW Ver: 0x02\nGetParam( 0x81 )\n",
             "SW Major: 0x04\n",
             "SW Minor: 0x05\nGetSignature\nSend: 0000: 75 20 ",
             "ProcessPacket: packetSize:3 gState:5\nSignature: 1e 93 07\nFound: ATMega8\n"
             "EnterProgrammingMode\n",
             "SetLoadAddress: 0x0000\n",
             "#ProgramPage: 64 bytes\nSend: 0000: 64 00 40 46 ",
             "SetLoadAddress: 0x0020\n",
             "Sending: 0x20\n",
             "#ReadPage: 64 bytes\nSend: 0000: 74 00 40 46 20 ",
             "ProcessPacket: packetSize:64 gState:10\n",
             "\n\nLeaveProgrammingMode\nSend: 0000: 51 20 ",
             "ProcessPacket: packetSize:0 gState:11\nStarting...\n\n",
         })
    {
        EXPECT_TRUE(Contains(text, piece)) << "missing: " << piece << "\nin:\n" << text;
    }
    // The page is traced in its three parts: head, data, then the closing byte on its own.
    size_t head = text.find("ProgramPage: 64 bytes\nSend: 0000: 64 00 40 46 ");
    ASSERT_NE(head, std::string::npos) << text;
    size_t pageEnd = text.find("Send: 0030: ", head);
    ASSERT_NE(pageEnd, std::string::npos) << text;
    size_t lineEnd = text.find('\n', pageEnd);
    EXPECT_EQ(text.compare(lineEnd + 1, 14, "Sending: 0x20\n"), 0) << text;
}

} // namespace
