// AVR programs in ELF files: the image of the toolchain's own ELF files against its Intel HEX
// of them, the memories other than flash, and malformed files, each refused with its reason.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DeviceTable.h"
#include "ElfFile.h"
#include "ElfFiles.h"
#include "ImageSegments.h"
#include "Log.h"
#include "OutputCapture.h"
#include "ReadFile.h"
#include "RecordLines.h"
#include "TempDir.h"

namespace
{

namespace fs = std::filesystem;

const std::string kElfData = std::string(TARVIK_TEST_DATA) + "/elf";

// Byte offset in the file of one field of program header `index`. It holds only while the header
// table directly follows the ELF header: p_offset of header 1 is at 52 + 32 + 4 = 88.
size_t HeaderField(size_t index, size_t field)
{
    return sizeof(Elf32_Ehdr) + index * sizeof(Elf32_Phdr) + field;
}

// What one ReadFile call gave. `complete` is set only when `loaded` is true, so check `loaded`
// before reading it.
struct LoadResult
{
    bool loaded;
    std::vector<Segment> segments;
    bool complete;
    std::string err;
    std::string log;
};

// Runs ReadFile with gVerbose set as asked, and collects what it writes to stderr and to the log.
// gVerbose is global, so the old value is put back afterwards for the tests that follow.
LoadResult Load(const std::string& path, bool verbose)
{
    int savedVerbose = gVerbose;
    gVerbose = verbose ? 1 : 0;
    LoadResult result;
    {
        StderrCapture err;
        LogCapture log;
        FileInfo* info = ReadFile(path.c_str());
        result.loaded = info != nullptr;
        if (info != nullptr)
        {
            // Taken here because the file is freed just below, before the result is returned.
            result.segments = SegmentsOf(info);
            result.complete = info->complete;
        }
        FreeFile(info);
        // Both texts are fetched while the captures still exist; they end with this block.
        result.err = err.text();
        result.log = log.text();
    }
    gVerbose = savedVerbose;
    return result;
}

// Built from the iterator range, so zero bytes in a binary file are kept instead of ending the
// string.
std::string AsText(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The toolchain's ELF files and avr-objcopy's Intel HEX of each (see make-elf-fixtures.sh):
// the same segments, byte for byte and split for split.
TEST(ElfFile, LoadsAsTheToolchainsIntelHexOfIt)
{
    TempDir dir;
    // The single quotes keep a path with spaces in it as one argument to the shell.
    std::string command = "sh '" + kElfData + "/make-elf-fixtures.sh' '" + dir.path() + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    for (const char* name : {"plain", "memories", "big"})
    {
        SCOPED_TRACE(name);
        LoadResult hex = Load(dir.at(std::string(name) + ".hex"), false);
        LoadResult elf = Load(dir.at(std::string(name) + ".elf"), false);
        ASSERT_TRUE(hex.loaded) << hex.err;
        ASSERT_TRUE(elf.loaded) << elf.err;
        EXPECT_EQ(elf.err, "");
        // memories.elf also holds data for other memories, but without verbose mode leaving it out
        // is not reported.
        EXPECT_EQ(elf.log, "");
        EXPECT_TRUE(elf.complete);
        EXPECT_EQ(elf.segments, hex.segments);
    }
    // .text and .data make one run; the section at 0x7DF0 is one of its own.
    LoadResult memories = Load(dir.at("memories.elf"), true);
    ASSERT_TRUE(memories.loaded);
    ASSERT_GE(memories.segments.size(), 2u);
    // The text "1.2.3" with its terminating zero, six bytes. It is the last segment because its
    // address is the highest.
    EXPECT_EQ(memories.segments.back(), (Segment{0x7DF0, {'1', '.', '2', '.', '3', 0}}));
    EXPECT_EQ(memories.log, "'" + dir.at("memories.elf") +
                                "': 5 bytes for the EEPROM, 3 for the fuses, 1 for the lock "
                                "bits and 3 for the signature are not written to flash\n");
}

// The name avr-gcc takes for a row's chip: "ATMega168P/PA" is -mmcu=atmega168p.
std::string McuOf(const DeviceMap& row)
{
    std::string mcu = row.deviceInfo.name;
    // With no slash in the name, find() gives npos and substr() keeps the whole name.
    mcu = mcu.substr(0, mcu.find('/'));
    for (char& ch : mcu)
    {
        // tolower() is defined only for unsigned char values and EOF, so a plain char that may be
        // negative is converted first.
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    return mcu;
}

// Each row's family is the one avr-gcc writes into a program built for the chip, and the file's
// family is read from it, also where the linker may relax calls (a flag beside the family).
TEST(ElfFile, EachChipsFamilyIsTheOneAvrGccBuildsForIt)
{
    TempDir dir;
    dir.file("main.c", "int main(void) { return 0; }\n");
    // The relaxed build is chained with && and must succeed. Each chip's build below ends in "||
    // :", so a chip the compiler doesn't know leaves no .elf file and the chain goes on.
    std::string command =
        "cd '" + dir.path() + "' && avr-gcc -mmcu=atmega328p -mrelax -o " + "relaxed.elf main.c";
    for (size_t i = 0; i < gNumDeviceMapEntries; ++i)
    {
        std::string mcu = McuOf(gDeviceMap[i]);
        // A chip newer than the toolchain is left out.
        command += " && { avr-gcc -mmcu=" + mcu + " -o " + mcu + ".elf main.c 2>/dev/null || :; }";
    }
    ASSERT_EQ(system(command.c_str()), 0) << command;

    size_t checked = 0;
    for (size_t i = 0; i < gNumDeviceMapEntries; ++i)
    {
        const DeviceMap& row = gDeviceMap[i];
        std::string path = dir.at(McuOf(row) + ".elf");
        if (!fs::exists(path))
        {
            continue;
        }
        FileInfo* info = ReadFile(path.c_str());
        ASSERT_NE(info, nullptr) << path;
        EXPECT_EQ(unsigned(info->avrFamily), unsigned(row.avrFamily)) << row.deviceInfo.name;
        FreeFile(info);
        checked++;
    }
    // At most one row may go without an ELF file. This also keeps the test from passing when
    // nothing was compared.
    EXPECT_GE(checked, gNumDeviceMapEntries - 1);

    FileInfo* relaxed = ReadFile(dir.at("relaxed.elf").c_str());
    ASSERT_NE(relaxed, nullptr);
    // An exact comparison: a family that still carried the relax flag would not equal FAMILY_AVR5.
    EXPECT_EQ(unsigned(relaxed->avrFamily), unsigned(FAMILY_AVR5));
    FreeFile(relaxed);
}

// Each case is loaded twice, quietly for its segments and then verbosely for the log line.
// Memories are told apart by address: of four bytes at 0x80FFFE, two stay in flash and the two
// from 0x810000 on count as EEPROM. A file with data only for another memory still loads, with no
// segments.
TEST(ElfFile, FlashIsWhatTheLoadableHeadersHoldAtTheirPhysicalAddresses)
{
    Bytes text = Sequence(1500, 1, 3);
    Bytes data = Sequence(20, 7, 5);
    struct
    {
        const char* name;
        std::vector<ProgramHeader> headers;
        // What ReadFile must give, in order of address and split as it splits them, so a different
        // split fails even when the bytes agree.
        std::vector<Segment> segments;
        std::string verboseLog; // after "'<path>': "
    } cases[] = {
        {"the data header before the code still continues its run",
         {{1500, data}, {0, text}},
         {{0, Bytes(text.begin(), text.begin() + 1024)},
          {1024,
           [&]
           {
               // The run goes on across the two headers: 1500 - 1024 = 476 bytes of text and then
               // the 20 of data make one segment of 496 bytes at 1024.
               Bytes rest(text.begin() + 1024, text.end());
               rest.insert(rest.end(), data.begin(), data.end());
               return rest;
           }()}},
         ""},
        {"bss and other kinds of header load nothing",
         {{0, {1, 2}}, {0x100, {}, PT_LOAD, 64}, {0x200, {9, 9}, PT_NOTE}},
         {{0, {1, 2}}},
         ""},
        {"headers that overlap and agree keep both copies",
         {{0x100, {1, 2, 3, 4}}, {0x102, {3, 4, 5}}},
         {{0x100, {1, 2, 3, 4}}, {0x102, {3, 4, 5}}},
         ""},
        {"the other memories are left out and counted",
         {{0x810000, Bytes(5, 1)},
          {0, {1, 2}},
          {0x820000, Bytes(3, 2)},
          {0x830000, Bytes(1, 3)},
          {0x840000, Bytes(3, 4)},
          {0x850000, Bytes(2, 5)}},
         {{0, {1, 2}}},
         "5 bytes for the EEPROM, 3 for the fuses, 1 for the lock bits, 3 for the signature "
         "and 2 for the other memories are not written to flash\n"},
        {"a header is cut where another memory begins",
         {{0x80FFFE, {1, 2, 3, 4}}},
         {{0x80FFFE, {1, 2}}},
         "2 bytes for the EEPROM are not written to flash\n"},
        {"one byte for one memory",
         {{0x830000, {0xCF}}},
         {},
         "1 byte for the lock bits is not "
         "written to flash\n"},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("app.elf", AsText(MakeElf(c.headers)));
        LoadResult quiet = Load(path, false);
        ASSERT_TRUE(quiet.loaded) << quiet.err;
        EXPECT_EQ(quiet.segments, c.segments);
        EXPECT_EQ(quiet.log, "");
        LoadResult verbose = Load(path, true);
        EXPECT_EQ(verbose.log, c.verboseLog.empty() ? "" : "'" + path + "': " + c.verboseLog);
    }
}

// One file that must be refused. `contents` is a function, so the bytes are built when the test
// runs and not while the table is initialised. `name` becomes part of the test's name, so it must
// be unique and hold no spaces or punctuation.
struct Malformed
{
    const char* name;
    std::function<Bytes()> contents;
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Malformed& m, std::ostream* os)
{
    *os << m.name;
}

// A small valid file changed by `change`.
std::function<Bytes()> Changed(std::function<void(Bytes&)> change)
{
    // Captured by value, since the parameter is gone by the time the returned function is called.
    return [change]
    {
        // 52 bytes of ELF header, two program headers of 32, then 4 and 2 bytes of data: 122 in
        // all, with the data of header 1 at 120. The sizes and offsets in the expected reasons
        // rest on this layout, so changing it means changing them.
        Bytes elf = MakeElf({{0, {1, 2, 3, 4}}, {4, {5, 6}}});
        change(elf);
        return elf;
    };
}

std::function<Bytes()> WithHeaders(std::vector<ProgramHeader> headers)
{
    return [headers] { return MakeElf(headers); };
}

// Several cases sit just past a limit. Data moved to offset 121 needs 123 bytes of the 122; 32
// bytes at 0xFFFFF0 end at 0x1000010, past 0x1000000. Two bytes at 0xFFFFFFFF would end at 1 in
// 32-bit arithmetic and seem to fit. The overlapping headers agree at 0x102 and differ at 0x103,
// so the address reported is the second one.
const Malformed kMalformed[] = {
    {"HeaderCutShort", Changed([](Bytes& elf) { elf.resize(30); }),
     "the ELF header is cut short: 30 of 52 bytes"},
    {"IdentificationCutShort", Changed([](Bytes& elf) { elf.resize(9); }),
     "the ELF header is cut short: 9 of 52 bytes"},
    {"SixtyFourBit", Changed([](Bytes& elf) { elf[EI_CLASS] = ELFCLASS64; }),
     "a 64-bit ELF file: an AVR program is a 32-bit one"},
    {"BigEndian", Changed([](Bytes& elf) { elf[EI_DATA] = ELFDATA2MSB; }),
     "a big-endian ELF file: an AVR program is little-endian"},
    {"ForAnotherProcessor",
     Changed([](Bytes& elf) { Put16(elf, offsetof(Elf32_Ehdr, e_machine), EM_ARM); }),
     "built for another processor (ELF machine 40), not for the AVR"},
    {"ObjectFile", Changed([](Bytes& elf) { Put16(elf, offsetof(Elf32_Ehdr, e_type), ET_REL); }),
     "an object file, not a linked program: give the .elf that the linker wrote"},
    {"NoProgramHeaders", WithHeaders({}), "no loadable data: the file has no program headers"},
    {"ProgramHeadersPastTheEnd",
     Changed([](Bytes& elf) { Put32(elf, offsetof(Elf32_Ehdr, e_phoff), 100); }),
     "the program headers (2 from offset 100) run past the end of the file at 122 bytes"},
    {"ProgramHeadersTooSmall",
     Changed([](Bytes& elf) { Put16(elf, offsetof(Elf32_Ehdr, e_phentsize), 16); }),
     "program headers of 16 bytes, where one takes 32"},
    {"SegmentDataPastTheEnd",
     Changed([](Bytes& elf) { Put32(elf, HeaderField(1, offsetof(Elf32_Phdr, p_offset)), 121); }),
     "program header 1 has its 2 bytes at offset 121, past the end of the file at 122 bytes"},
    {"SegmentsThatOverlapAndDisagree", WithHeaders({{0x100, {1, 2, 3, 4}}, {0x102, {3, 9}}}),
     "program headers 0 and 1 give 0x04 and 0x09 for address 0x00103: loadable segments that "
     "overlap must agree"},
    {"NothingLoadable", WithHeaders({{0x800100, {}, PT_LOAD, 100}, {0, {1}, PT_NOTE}}),
     "no loadable data: no program header holds any"},
    {"PastSixteenMiB", WithHeaders({{0, {1, 2}}, {0xFFFFF0, Bytes(32, 1)}}),
     "program header 1 loads 32 bytes at 0xfffff0, past 16 MiB, where no memory of an AVR lies"},
    {"AddressThatWraps",
     Changed([](Bytes& elf)
             { Put32(elf, HeaderField(1, offsetof(Elf32_Phdr, p_paddr)), 0xFFFFFFFF); }),
     "program header 1 loads 2 bytes at 0xffffffff, past 16 MiB, where no memory of an AVR lies"},
};

class MalformedElf : public ::testing::TestWithParam<Malformed>
{
};

TEST_P(MalformedElf, IsRefusedWithItsReason)
{
    TempDir dir;
    std::string path = dir.file("app.elf", AsText(GetParam().contents()));
    // Verbose, so that the empty log below shows that a refused file adds no note about other
    // memories.
    LoadResult result = Load(path, true);
    EXPECT_FALSE(result.loaded);
    // Compared whole, so any further line on stderr would fail the test too.
    EXPECT_EQ(result.err, "File '" + path + "': " + GetParam().reason + "\n");
    EXPECT_EQ(result.log, "");
}

INSTANTIATE_TEST_SUITE_P(ElfFile, MalformedElf, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed>& info)
                         { return std::string(info.param.name); });

} // namespace
