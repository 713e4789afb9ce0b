// The EEPROM through the built program on the chip-true boards running the stock bootloader
// images: written and verified where the bootloader can (ATmegaBOOT, the Mega 2560's STK500v2
// bootloader with its doubled read address, optiboot 8.3's bigboot, Caterina), only the bytes
// that differ written, saved whole with --read-eeprom, taken from an ELF file's .eeprom section;
// and refused, with the flash and the EEPROM as they were, where the bootloader cannot (optiboot
// 4.4 would write the bytes into the flash, optiboot 8.3 waits for its watchdog), where the file
// is larger than the chip's EEPROM, and where the bootloader is not one known here.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "AvrBoard.h"
#include "ElfFiles.h"
#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "ReadFile.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

namespace
{

const Millis kWait(60000);

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// What a board's EEPROM holds when `data` was written over `before` from address 0.
Bytes WrittenOver(const Bytes& before, const Bytes& data)
{
    Bytes eeprom = before;
    std::copy(data.begin(), data.end(), eeprom.begin());
    return eeprom;
}

// Bytes that differ from `other` in every place.
Bytes EveryByteOtherThan(const Bytes& other, size_t count)
{
    Bytes bytes(other.begin(), other.begin() + count);
    for (uint8_t& byte : bytes)
    {
        byte ^= 0xA5;
    }
    return bytes;
}

// The bytes an Intel HEX file (as tarvik wrote it) holds from address 0, 0xFF where it has none.
Bytes HexFileBytes(const std::string& path, size_t size)
{
    Bytes bytes(size, 0xFF);
    FileInfo* image = ReadFile(path.c_str());
    EXPECT_NE(image, nullptr) << path;
    for (const FileSegment* segment = image ? image->head : nullptr; segment;
         segment = segment->next)
    {
        for (uint32_t i = 0; i < segment->lenThisSegment && segment->address + i < size; ++i)
        {
            bytes[segment->address + i] = segment->data[i];
        }
    }
    FreeFile(image);
    return bytes;
}

RunResult RunOn(const BoardKind& kind, const std::string& line,
                const std::vector<std::string>& protocol, std::vector<std::string> job)
{
    std::vector<std::string> args = {
        "--reset", "--exit", "--no-memory", "-p", line, "-b", std::to_string(kind.baud)};
    args.insert(args.end(), protocol.begin(), protocol.end());
    args.insert(args.end(), job.begin(), job.end());
    return RunTarvik(args, kWait);
}

} // namespace

#ifdef AVR_BOARD_BINARY

namespace
{

struct EepromBoard
{
    const char* name;
    BoardKind kind;
    std::vector<std::string> protocol;
    size_t eepromSize;
};

void PrintTo(const EepromBoard& c, std::ostream* out)
{
    *out << c.name;
}

class EepromOnStockBoard : public ::testing::TestWithParam<EepromBoard>
{
};

} // namespace

// 1 KiB written over an EEPROM that held other bytes everywhere, verified, and saved again
// whole: the board's EEPROM and the saved file both hold it, and the rest as it was. On the Mega
// a read from the address given would be a read from twice it, and the verify would fail.
TEST_P(EepromOnStockBoard, WritesVerifiesAndSavesTheWholeEeprom)
{
    const EepromBoard& c = GetParam();
    TempDir dir;
    Bytes before = ProgramBytes(c.eepromSize, 0x21);
    Bytes data = EveryByteOtherThan(before, 1024);
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));
    BoardOptions options = StockForm(c.kind);
    options.loadEeprom = dir.file("before.bin", Text(before));
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());

    RunResult write = RunOn(c.kind, board.linePath(), c.protocol, {"--eeprom=" + file});
    ASSERT_TRUE(write.exit.exited && write.exit.code == 0) << write.out << write.err;
    EXPECT_TRUE(Contains(write.out, "\n     EEPROM - #")) << write.out;
    EXPECT_TRUE(Contains(write.out, "Wrote 1,024 bytes of EEPROM and verified them in "))
        << write.out;
    EXPECT_FALSE(Contains(write.out, "Programming")) << write.out;

    std::string saved = dir.path() + "/saved.hex";
    RunResult read = RunOn(c.kind, board.linePath(), c.protocol, {"--read-eeprom=" + saved});
    ASSERT_TRUE(read.exit.exited && read.exit.code == 0) << read.out << read.err;
    EXPECT_TRUE(Contains(read.out, "Read " + std::string(c.eepromSize == 4096 ? "4,096" : "1,024") +
                                       " bytes of EEPROM in "))
        << read.out;
    EXPECT_EQ(HexFileBytes(saved, c.eepromSize), WrittenOver(before, data));

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(LostBytesLine(board.process().err()), kNothingLost);
    EXPECT_EQ(board.eeprom(), WrittenOver(before, data));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, EepromOnStockBoard,
    ::testing::Values(EepromBoard{"atmegaboot_atmega328p", kATmegaBootATmega328P, {}, 1024},
                      EepromBoard{"stk500v2_atmega2560", kStk500v2ATmega2560, {"--stk500v2"}, 4096}
#ifdef AVR_BOARD_URBOOT_DIR
                      ,
                      EepromBoard{"bigboot_atmega328p", kBigbootATmega328P, {}, 1024},
                      // urboot's own EEPROM commands, at three-byte addresses on the 1284P.
                      EepromBoard{"urboot_atmega328p", kUrbootATmega328P, {"--urboot"}, 1024},
                      EepromBoard{"urboot_atmega1284p", kUrbootATmega1284P, {"--urboot"}, 4096}
#endif
                      ),
    [](const ::testing::TestParamInfo<EepromBoard>& info) { return std::string(info.param.name); });

// The same 1 KiB with 16 bytes changed: only the units that hold them are written (ATmegaBOOT
// takes an EEPROM address as a word address, so a unit is two bytes), and the rest are confirmed
// by the comparison alone.
TEST(EepromOnATmegaBoot, OnlyTheBytesThatDifferAreWritten)
{
    const BoardKind& kind = kATmegaBootATmega328P;
    TempDir dir;
    Bytes before = ProgramBytes(1024, 0x42);
    Bytes data = before;
    for (size_t i = 0; i < 16; ++i)
    {
        data[i * 64 + 5] ^= 0xFF;
    }
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));
    BoardOptions options = StockForm(kind);
    options.loadEeprom = dir.file("before.bin", Text(before));
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());

    RunResult run = RunOn(kind, board.linePath(), {}, {"--eeprom=" + file});
    ASSERT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out,
                         "Wrote 32 of the 1,024 bytes of EEPROM (the other bytes held them "
                         "already) and verified all of them in "))
        << run.out;

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(board.eeprom(), data);
}

// An ELF file's .eeprom section, written from the ELF itself with its program: the flash first,
// then the EEPROM, in one session with the bootloader and one summary.
TEST(EepromOnATmegaBoot, AnElfFileGivesTheProgramAndItsEepromSection)
{
    const BoardKind& kind = kATmegaBootATmega328P;
    TempDir dir;
    Bytes program = ProgramBytes(700, 0x17);
    Bytes eeprom = ProgramBytes(300, 0x99);
    std::string elf = dir.file("app.elf", Text(MakeElf({{0, program}, {0x810000, eeprom}})));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());

    RunResult run = RunOn(kind, board.linePath(), {}, {"--eeprom=" + elf, elf});
    ASSERT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "\nProgramming - ######\n  Verifying - ######\n\n     EEPROM - "))
        << run.out;
    EXPECT_TRUE(
        Contains(run.out, "Wrote 700 bytes of flash and 300 of EEPROM and verified them in "))
        << run.out;

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 700), program);
    EXPECT_EQ(board.eeprom(), WrittenOver(Bytes(1024, 0xFF), eeprom));
}

namespace
{

struct Refusal
{
    const char* name;
    BoardKind kind;
    bool withProgram;      // a program file too: its flash is not written either
    size_t eepromBytes;    // of the file; 0: --read-eeprom instead
    const char* errorLine; // "%s" for the EEPROM file's path
};

void PrintTo(const Refusal& c, std::ostream* out)
{
    *out << c.name;
}

class EepromRefused : public ::testing::TestWithParam<Refusal>
{
};

} // namespace

// Refused with one line before the first byte of anything is written, and without an EEPROM
// command sent: the application and the EEPROM stay as they were.
TEST_P(EepromRefused, BeforeAnythingIsWritten)
{
    const Refusal& c = GetParam();
    TempDir dir;
    std::string hello = DemoFile(HELLO_DIR, "hello", c.kind, "bin");
    Bytes application = ReadWholeFile(hello);
    BoardOptions options = StockForm(c.kind);
    options.loadFlash = hello;
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());

    std::string path =
        c.eepromBytes != 0
            ? dir.file("ee.hex", IntelHexAnywhere({{0, ProgramBytes(c.eepromBytes, 0x33)}}))
            : dir.path() + "/saved.hex";
    std::vector<std::string> job = {(c.eepromBytes != 0 ? "--eeprom=" : "--read-eeprom=") + path};
    if (c.withProgram)
    {
        job.push_back(dir.file("app.hex", IntelHex(0, ProgramBytes(512, 0x71))));
    }
    RunResult run = RunOn(c.kind, board.linePath(), {}, job);
    EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << run.out << run.err;
    char line[512];
    snprintf(line, sizeof line, c.errorLine, path.c_str());
    EXPECT_TRUE(Contains(run.out, std::string("\n") + line + "\n")) << run.out;
    EXPECT_EQ(Occurrences(run.out, "ERROR"), 1u) << run.out;
    EXPECT_FALSE(Contains(run.out, "Programming")) << run.out;
    EXPECT_NE(access((dir.path() + "/saved.hex").c_str(), F_OK), 0);

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    ASSERT_GE(flash.size(), application.size());
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + application.size()), application);
    EXPECT_EQ(board.eeprom(), Bytes(1024, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, EepromRefused,
    ::testing::Values(
        Refusal{"uno_optiboot44_write", kOptibootATmega328P, true, 1024,
                "ERROR: The bootloader (optiboot 4.4) cannot write EEPROM: nothing was written"},
        Refusal{"uno_optiboot44_read", kOptibootATmega328P, false, 0,
                "ERROR: The bootloader (optiboot 4.4) cannot read EEPROM: nothing was read"},
        Refusal{"atmegaboot_too_large", kATmegaBootATmega328P, true, 1025,
                "ERROR: File '%s' has EEPROM data up to 0x0400, past the 1024 bytes of the "
                "ATMega328P's EEPROM: nothing was written"}
#ifdef AVR_BOARD_URBOOT_DIR
        ,
        Refusal{"optiboot83_write", kOptiboot8ATmega328P, true, 1024,
                "ERROR: The bootloader (optiboot 8.3) cannot write EEPROM: nothing was written"}
#endif
        ),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

#endif // AVR_BOARD_BINARY

#ifdef LEONARDO_BOARD_BINARY

// Caterina: 'B' and 'g' with 'E' at byte addresses, over an EEPROM that held other bytes.
TEST(EepromOnLeonardo, WritesAndVerifiesIt)
{
    TempDir dir;
    Bytes before = ProgramBytes(1024, 0x5E);
    Bytes data = EveryByteOtherThan(before, 1024);
    Bytes application = ProgramBytes(1024, 0x11);
    LeonardoOptions options;
    options.loadFlash = dir.file("app.bin", Text(application));
    options.loadEeprom = dir.file("before.bin", Text(before));
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady());
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));

    RunResult run = RunTarvik(
        {"--reset", "--avr109", "--exit", "-p", board.appLink(), "--eeprom=" + file}, kWait);
    ASSERT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "Wrote 1,024 bytes of EEPROM and verified them in ")) << run.out;

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(board.dumpedEeprom(), data);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 1024), application);
}

#endif // LEONARDO_BOARD_BINARY

// A bootloader not known here (a scripted one of a version no row has), or an optiboot whose
// builds of its version differ, may take EEPROM bytes for anything else: refused unless
// --force-eeprom says otherwise, and then given them in pages of the memory type 'E' at the word
// address every known STK500 bootloader doubles.
TEST(EepromOnUnknownBootloader, IsRefusedUnlessForced)
{
    struct Case
    {
        uint8_t versions[3];
        bool force;
        const char* error; // none: written
    } cases[] = {
        {{1, 2, 3},
         false,
         "ERROR: The bootloader is not one tarvik knows, so whether it can write EEPROM is not "
         "known: nothing was written (--force-eeprom tries it all the same)\n"},
        {{3, 7, 0},
         false,
         "ERROR: Whether the bootloader (optiboot 7.0) can write EEPROM is not known, since its "
         "builds differ: nothing was written (--force-eeprom tries it all the same)\n"},
        {{1, 2, 3}, true, nullptr},
        {{3, 7, 0}, true, nullptr},
    };
    TempDir dir;
    Bytes data = ProgramBytes(300, 0x6B);
    std::string file = dir.file("ee.hex", IntelHex(0x100, data));
    for (const Case& c : cases)
    {
        PtyPair line;
        Stk500Target target(line.master());
        target.setVersions(c.versions[0], c.versions[1], c.versions[2]);
        std::vector<std::string> args = {"--exit", "-p", line.slavePath(), "--eeprom=" + file};
        if (c.force)
        {
            args.push_back("--force-eeprom");
        }
        TarvikProcess tarvik(args, TarvikProcess::Input::DevNull);
        ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", Millis(5000)));
        target.announce();
        ExitInfo exit = tarvik.wait(Millis(10000));
        std::string out = tarvik.out();
        std::vector<Stk500Target::Command> commands = target.commands();
        size_t eepromPages = 0;
        for (size_t i = 1; i < commands.size(); ++i)
        {
            const Bytes& command = commands[i].bytes;
            if (command[0] == 0x64 && command[3] == 'E' && ++eepromPages == 1)
            {
                const Bytes& load = commands[i - 1].bytes;
                EXPECT_EQ(load[0], 0x55);
                EXPECT_EQ(load[1] | load[2] << 8, 0x80); // 0x100 as a word address
            }
        }
        if (c.error != nullptr)
        {
            EXPECT_EQ(exit.code, 1) << out;
            EXPECT_TRUE(Contains(out, c.error)) << out;
            EXPECT_EQ(eepromPages, 0u);
            continue;
        }
        EXPECT_EQ(exit.code, 0) << out;
        EXPECT_EQ(eepromPages, 3u) << out; // 300 bytes in blocks of 128
        EXPECT_TRUE(Contains(out, "Wrote 300 bytes of EEPROM and verified them in ")) << out;
    }
}

// What the EEPROM options cannot go with is refused before the port is opened.
TEST(EepromOptions, RefusedCombinationsNameTheReason)
{
    TempDir dir;
    std::string ee = dir.file("ee.hex", IntelHex(0, ProgramBytes(16)));
    std::string app = dir.file("app.hex", IntelHex(0, ProgramBytes(16)));
    std::string missing = dir.path() + "/no-such-port";
    struct Case
    {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-m", "--eeprom=" + ee},
         "--eeprom needs a protocol that moves the EEPROM: MegaLoad does "
         "not\n"},
        {{"--read-eeprom=" + dir.path() + "/x.hex", app},
         "--read-eeprom cannot be used with a program file or --eeprom: one job per run"},
        {{"--read=" + dir.path() + "/f.hex", "--eeprom=" + ee},
         "--read cannot be used with --eeprom: one job per run"},
        {{"--watch", "--eeprom=" + ee, app}, "--eeprom and --watch cannot be used together"},
        {{"--force-eeprom", app}, "--force-eeprom goes with --eeprom=FILE or --read-eeprom=FILE\n"},
        {{"--info", app}, "--info goes alone: it shows what the board is and can do"},
        {{"--eeprom=" + app + ".missing"}, "Unable to open file '" + app + ".missing'"},
        {{"--eeprom=" + dir.file("empty.hex", ":00000001FF\n")}, "holds no data for the EEPROM"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-p", missing});
        RunResult run = RunTarvik(args);
        EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << c.error;
        EXPECT_TRUE(Contains(run.err, c.error)) << run.err;
        EXPECT_FALSE(Contains(run.err + run.out, "Unable to open serial port")) << run.err;
    }
}
