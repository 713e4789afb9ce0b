// The simulated board's EEPROM, fuses and lock bits against avrdude and raw STK500 bytes, as the
// stock and published bootloaders handle them: ATmegaBOOT, optiboot 8.3's bigboot and urboot
// write the EEPROM, taking the chip's time over every byte; the Mega 2560's STK500v2
// bootloader writes it right and reads it from twice the address it was given; optiboot 4.4
// writes the data into the flash; optiboot 8.3 without EEPROM waits for its watchdog; and only
// the STK500v2 bootloader reads the fuses for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "AvrBoard.h"
#include "ProgramFiles.h"

#if defined(AVR_BOARD_BINARY) && defined(AVRDUDE_BINARY)

namespace
{

const char kGreeting[] = "Hello from tarvik's demo board!\r\n";
const Millis kReady(5000);
const Bytes kGetSync = {0x30, 0x20};
const Bytes kInSyncOk = {0x14, 0x10};

std::string HelloFile(const BoardKind& kind, const std::string& extension)
{
    return DemoFile(HELLO_DIR, "hello", kind, extension);
}

// `data` at the start of an erased EEPROM of `size` bytes.
Bytes ErasedBut(const Bytes& data, size_t size)
{
    Bytes eeprom(size, 0xff);
    std::copy(data.begin(), data.end(), eeprom.begin());
    return eeprom;
}

void Append(Bytes& to, const Bytes& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The stock board's line was just opened, which reset it: once the chip is past its start-up
// (66 ms, receiver off), well inside the bootloader's window, the bootloader gets in sync.
void SyncWithStockBoard(LineClient& line)
{
    ASSERT_TRUE(line.isOpen());
    std::this_thread::sleep_for(Millis(200));
    line.write(kGetSync);
    ASSERT_EQ(HexString(line.readExactly(2, Millis(1000))), HexString(kInSyncOk));
}

struct EepromKind
{
    BoardKind board;
    size_t eepromSize;
};

void PrintTo(const EepromKind& kind, std::ostream* out)
{
    *out << kind.board.name;
}

std::string EepromKindName(const ::testing::TestParamInfo<EepromKind>& info)
{
    return info.param.board.name;
}

class EepromWrite : public ::testing::TestWithParam<EepromKind>
{
};

// 1 KiB written and verified by avrdude, and the board's EEPROM holds it: the bootloader polls
// EEPE before every byte, and each byte keeps it set for the chip's 3.3 ms, so the write alone
// takes more than 3.3 s whatever the line's rate.
TEST_P(EepromWrite, AvrdudeWritesAndVerifiesAndTheEepromHoldsIt)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const EepromKind& kind = GetParam();
    TempDir dir;
    Bytes data = ProgramBytes(1024, 0x3c);
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind.board).args());
    ASSERT_TRUE(board.waitReady(kReady));

    AvrdudeRun avrdude =
        Avrdude(kind.board, board.linePath(), {"-D", "-U", "eeprom:w:" + file + ":i"});
    ASSERT_TRUE(avrdude.exit.finished) << avrdude.err;
    EXPECT_EQ(avrdude.exit.code, 0) << avrdude.err;
    EXPECT_NE(avrdude.err.find("1024 bytes of eeprom verified"), std::string::npos) << avrdude.err;
    EXPECT_GE(avrdude.elapsed.count(), 1024 * 33 / 10);

    Bytes flash;
    board.stop(flash);
    EXPECT_TRUE(board.eeprom() == ErasedBut(data, kind.eepromSize));
}

const EepromKind kEepromWriters[] = {
    {kATmegaBootATmega328P, 1024},
    {kATmegaBootATmega1280, 4096},
    {kBigbootATmega328P, 1024},
    {kUrbootATmega328P, 1024},
};

INSTANTIATE_TEST_SUITE_P(Bootloaders, EepromWrite, ::testing::ValuesIn(kEepromWriters),
                         EepromKindName);

// The Mega 2560's bootloader doubles the address it is given, as it does for the flash's word
// addresses, and halves it again for an EEPROM write but not for a read. avrdude gives byte
// addresses in pages of 8: what it reads from address A is the EEPROM from 2A, and its verify
// of a right write fails at the second page. The board's EEPROM holds what was written.
TEST(Stk500v2Eeprom, WritesRightAndReadsFromTwiceTheAddress)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = kStk500v2ATmega2560;
    const size_t kSize = 4096;
    TempDir dir;
    Bytes preload = ProgramBytes(kSize, 0x5a);
    BoardOptions options = StockForm(kind);
    options.loadEeprom = dir.file("preload.bin", std::string(preload.begin(), preload.end()));
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));

    std::string readFile = dir.path() + "/read.bin";
    AvrdudeRun read = Avrdude(kind, board.linePath(), {"-U", "eeprom:r:" + readFile + ":r"});
    ASSERT_TRUE(read.exit.finished) << read.err;
    ASSERT_EQ(read.exit.code, 0) << read.err;
    Bytes got = ReadWholeFile(readFile);
    ASSERT_EQ(got.size(), kSize);
    Bytes expected(kSize);
    for (size_t at = 0; at < kSize; at++)
        expected[at] = preload[(2 * (at & ~size_t(7)) + (at & 7)) % kSize];
    EXPECT_TRUE(got == expected);

    Bytes data = ProgramBytes(1024, 0xc3);
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));
    AvrdudeRun write = Avrdude(kind, board.linePath(), {"-D", "-U", "eeprom:w:" + file + ":i"});
    ASSERT_TRUE(write.exit.finished) << write.err;
    EXPECT_NE(write.exit.code, 0) << write.err;
    char mismatch[80];
    snprintf(mismatch, sizeof mismatch, "device 0x%02x != input 0x%02x at addr 0x0008", data[16],
             data[8]);
    EXPECT_NE(write.err.find(mismatch), std::string::npos) << write.err;

    Bytes flash;
    board.stop(flash);
    Bytes eeprom = preload;
    std::copy(data.begin(), data.end(), eeprom.begin());
    EXPECT_TRUE(board.eeprom() == eeprom);
}

// The Uno's optiboot 4.4 reads the memory type and throws it away: avrdude's EEPROM pages go
// into the flash at the same addresses, each erasing its flash page first, and the EEPROM stays
// erased. The application that was there is gone, and the verify (which reads the flash) fails.
TEST(Optiboot44Eeprom, AnEepromWriteOverwritesTheStartOfTheFlash)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    const BoardKind& kind = kOptibootATmega328P;
    TempDir dir;
    Bytes hello = ReadWholeFile(HelloFile(kind, "bin"));
    BoardOptions options = StockForm(kind);
    options.loadFlash = HelloFile(kind, "bin");
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady(kReady));

    Bytes data = ProgramBytes(1024, 0x77);
    std::string file = dir.file("ee.hex", IntelHexAnywhere({{0, data}}));
    AvrdudeRun avrdude = Avrdude(kind, board.linePath(), {"-D", "-U", "eeprom:w:" + file + ":i"});
    ASSERT_TRUE(avrdude.exit.finished) << avrdude.err;
    EXPECT_NE(avrdude.exit.code, 0) << avrdude.err;
    EXPECT_NE(avrdude.err.find("verification mismatch"), std::string::npos) << avrdude.err;

    Bytes flash;
    board.stop(flash);
    EXPECT_TRUE(board.eeprom() == Bytes(1024, 0xff));
    ASSERT_GE(flash.size(), 1024u);
    EXPECT_FALSE(std::equal(hello.begin(), hello.end(), flash.begin()));
    // The last of the 4-byte EEPROM pages avrdude sends lands at the end of the last flash page
    // it touched, the one write of that page that no later erase took back.
    EXPECT_EQ(Bytes(flash.begin() + 1020, flash.begin() + 1024),
              Bytes(data.begin() + 1020, data.end()));
}

// An EEPROM page write, raw: bigboot writes it and answers; optiboot 8.3 without EEPROM takes
// the data and its end, answers STK_INSYNC alone and waits for its watchdog. Either way the
// watchdog's reset a second after the last byte starts the application, and nothing else comes
// first.
TEST(Optiboot8Eeprom, WithoutEepromAPageWriteWaitsForTheWatchdog)
{
    struct Case
    {
        BoardKind kind;
        Bytes answer;
        bool written;
    } cases[] = {
        {kBigbootATmega328P, kInSyncOk, true},
        {kOptiboot8ATmega328P, {0x14}, false},
    };
    for (const Case& c : cases)
    {
        BoardOptions options = StockForm(c.kind);
        options.loadFlash = HelloFile(c.kind, "bin");
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.kind.name;
        LineClient line(board.linePath());
        SyncWithStockBoard(line);
        // Word address 0x10: byte 0x20 of the EEPROM.
        line.write({0x55, 0x10, 0x00, 0x20, 0x64, 0x00, 0x04, 'E', 0x11, 0x22, 0x33, 0x44, 0x20});
        Bytes answer = kInSyncOk;
        Append(answer, c.answer);
        EXPECT_EQ(HexString(line.readExactly(answer.size() + 1, Millis(500))), HexString(answer))
            << c.kind.name;
        std::string heard = line.readUntil(kGreeting, Millis(2500));
        EXPECT_EQ(heard.substr(0, sizeof kGreeting - 1), kGreeting) << c.kind.name;

        Bytes flash;
        board.stop(flash);
        Bytes expected(1024, 0xff);
        if (c.written)
            std::copy_n(Bytes{0x11, 0x22, 0x33, 0x44}.begin(), 4, expected.begin() + 0x20);
        EXPECT_TRUE(board.eeprom() == expected) << c.kind.name;
    }
}

// What avrdude reads as the fuses and the lock byte: the STK500v2 bootloader reads them from
// the chip, as the board's fuses and lock bits are (locked as shipped, or unlocked); optiboot
// and ATmegaBOOT answer every one with 0x00 and no error.
TEST(BoardFuses, OnlyTheStk500v2BootloaderReadsTheFusesForReal)
{
    if (!HaveAvrdude())
        GTEST_SKIP() << "avrdude is not installed";
    struct Case
    {
        BoardKind kind;
        bool unlocked;
        const char* read; // low, high, extended, lock
    } cases[] = {
        {kStk500v2ATmega2560, false, "0xff\n0xd8\n0xfd\n0xcf\n"},
        {kStk500v2ATmega2560, true, "0xff\n0xd8\n0xfd\n0xff\n"},
        {kOptibootATmega328P, false, "0x0\n0x0\n0x0\n0x0\n"},
        {kATmegaBootATmega328P, false, "0x0\n0x0\n0x0\n0x0\n"},
    };
    for (const Case& c : cases)
    {
        BoardOptions options = StockForm(c.kind);
        options.unlockBoot = c.unlocked;
        AvrBoard board(AVR_BOARD_BINARY, options.args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.kind.name;
        AvrdudeRun avrdude = Avrdude(
            c.kind, board.linePath(),
            {"-U", "lfuse:r:-:h", "-U", "hfuse:r:-:h", "-U", "efuse:r:-:h", "-U", "lock:r:-:h"});
        ASSERT_TRUE(avrdude.exit.finished) << avrdude.err;
        EXPECT_EQ(avrdude.exit.code, 0) << c.kind.name << ": " << avrdude.err;
        EXPECT_EQ(avrdude.out, c.read) << c.kind.name << (c.unlocked ? " unlocked" : "");
    }
}

// The versions the STK500 bootloaders give (STK_GET_PARAMETER 0x80, 0x81, 0x82: hardware,
// software major, software minor) tell them apart, except bigboot from optiboot 8.3; the board
// runs optiboot 4.4 as the Uno ships it.
TEST(BoardVersions, EachStk500BootloaderGivesItsVersion)
{
    struct Case
    {
        BoardKind kind;
        uint8_t hardware, major, minor;
    } cases[] = {
        {kOptibootATmega328P, 3, 4, 4},      {kOptibootATmega168, 3, 4, 4},
        {kOptibootATmega8, 3, 4, 4},         {kATmegaBootATmega328P, 2, 1, 0x10},
        {kATmegaBootATmega1280, 2, 1, 0x10}, {kOptiboot8ATmega328P, 3, 8, 3},
        {kBigbootATmega328P, 3, 8, 3},
    };
    for (const Case& c : cases)
    {
        AvrBoard board(AVR_BOARD_BINARY, StockForm(c.kind).args());
        ASSERT_TRUE(board.waitReady(kReady)) << c.kind.name;
        LineClient line(board.linePath(), c.kind.baud);
        SyncWithStockBoard(line);
        Bytes answers;
        for (uint8_t parameter : {0x80, 0x81, 0x82})
        {
            line.write({0x41, parameter, 0x20});
            Append(answers, line.readExactly(3, Millis(500)));
        }
        EXPECT_EQ(HexString(answers),
                  HexString({0x14, c.hardware, 0x10, 0x14, c.major, 0x10, 0x14, c.minor, 0x10}))
            << c.kind.name;
    }
}

} // namespace

#else

TEST(EepromBoard, NotBuilt)
{
    GTEST_SKIP() << "the simulated board is not built (no simavr or avr-gcc)";
}

#endif
