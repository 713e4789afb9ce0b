// How the pages go out, through the built program against the scripted STK500 bootloader: one
// round trip per page and 256-byte reads on the stock-board line (--reset), pages the chip
// already holds compared instead of written (--skip-same, and re-downloads under --watch), and
// the flash read back into a file (--read).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "AvrBoard.h"
#include "DownloadImage.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "ReadFile.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(10000);
const uint32_t kFlash = 16384; // the scripted target's ATmega168
const uint32_t kPage = 128;

std::vector<Stk500Target::Command> WithCode(Stk500Target& target, uint8_t code)
{
    std::vector<Stk500Target::Command> found;
    for (const auto& command : target.commands())
    {
        if (command.code == code)
        {
            found.push_back(command);
        }
    }
    return found;
}

size_t Length(const Stk500Target::Command& command)
{
    return size_t(command.bytes[1]) << 8 | command.bytes[2];
}

// A scripted download: the program file, the line, the target and the run.
struct Download
{
    TempDir dir;
    PtyPair line;
    Stk500Target target{line.master()};

    // With --reset tarvik asks the target; without it the target announces itself once tarvik
    // has the line.
    ExitInfo run(std::vector<std::string> options, const Bytes& program, std::string* out)
    {
        std::string file = dir.file("app.hex", IntelHex(0, program));
        bool announcing = std::find(options.begin(), options.end(), "--reset") == options.end();
        options.insert(options.end(), {"-p", line.slavePath(), "-b", "115200", file});
        TarvikProcess tarvik(options, TarvikProcess::Input::DevNull);
        if (announcing)
        {
            EXPECT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait));
            target.announce();
        }
        ExitInfo exit = tarvik.wait(kWait);
        *out = tarvik.out() + tarvik.err();
        return exit;
    }
};

} // namespace

// On the stock-board line every page write travels with its load address, and the verify pass
// reads 256 bytes a command; without --reset each command waits for its own answer, page by
// page, as the announcing bootloaders are used to.
TEST(PagePasses, OneRoundTripPerPageAndLargeReadsOnTheStockBoardLine)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        bool pipelined;
        size_t readLength;
    };
    for (const Case& c : {Case{"stock board", {"--reset", "--exit"}, true, 256},
                          Case{"announcing", {"--exit"}, false, kPage}})
    {
        Download d;
        d.target.setPageWriteTime(Millis(4));
        Bytes program = ProgramBytes(10 * kPage + 40);
        std::string out;
        ExitInfo exit = d.run(c.options, program, &out);
        ASSERT_TRUE(exit.exited && exit.code == 0) << c.name << out;
        EXPECT_EQ(program, d.target.flash(0, program.size())) << c.name;

        std::vector<Stk500Target::Command> writes = WithCode(d.target, 0x64);
        ASSERT_EQ(writes.size(), 11u) << c.name;
        for (const auto& write : writes)
        {
            EXPECT_EQ(write.withPrevious, c.pipelined) << c.name;
        }
        // A load address opens each exchange: it never follows a page write or a read that is
        // still unanswered, so nothing goes out while a page is written.
        for (const auto& load : WithCode(d.target, 0x55))
        {
            EXPECT_FALSE(load.withPrevious) << c.name;
        }
        EXPECT_EQ(d.target.bytesDuringPageWrites(), 0u) << c.name;
        // The last page, which the file gives only in part, is read before it is written, so
        // that its hole keeps the chip's bytes; the verify reads follow.
        std::vector<Stk500Target::Command> reads = WithCode(d.target, 0x74);
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(Length(reads[0]), kPage) << c.name;
        EXPECT_EQ(Length(reads[1]), c.readLength) << c.name;
        // The verify reads cover the pages written, and no more: 11 pages of 128 bytes.
        size_t covered = 0;
        for (size_t i = 1; i < reads.size(); ++i)
        {
            covered += Length(reads[i]);
        }
        EXPECT_EQ(covered, 11 * kPage) << c.name;
        EXPECT_NE(std::string::npos, out.find("\nProgramming - ###########\n  Verifying - "
                                              "###########\n\nStarting...\n\n"))
            << c.name << out;
    }
}

// A wrong answer to the load address of a pair is an error, never a success, even though the
// page command behind it is answered well.
TEST(PagePasses, AWrongAnswerToTheFirstOfAPairFailsTheDownload)
{
    Download d;
    // Commands: the request, its confirmation, three versions, the signature, programming mode,
    // then the first load address.
    d.target.replaceInSyncAt(8, 0x15);
    std::string out;
    ExitInfo exit = d.run({"--reset", "--exit"}, ProgramBytes(3 * kPage), &out);
    EXPECT_TRUE(exit.exited && exit.code == 1) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: InSync: unexpected character received: 0x15"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Starting...")) << out;
    // The wrong answer was to the load address, with its page command behind it in the same
    // write, and nothing went out after the pair.
    std::vector<Stk500Target::Command> commands = d.target.commands();
    ASSERT_EQ(commands.size(), 9u) << out;
    EXPECT_EQ(commands[7].code, 0x55);
    EXPECT_EQ(commands[8].code, 0x64);
    EXPECT_TRUE(commands[8].withPrevious);
}

// --skip-same reads each page first and writes only those that differ: '.' for a page found
// equal, '#' for one written; the download still ends verified as a whole.
TEST(PagePasses, SkipSameWritesOnlyThePagesThatDiffer)
{
    for (bool reset : {true, false})
    {
        Download d;
        Bytes program = ProgramBytes(4 * kPage);
        Bytes onChip = program;
        onChip[2 * kPage + 5] ^= 0xFF; // the third page differs
        d.target.setFlash(0, onChip);
        std::vector<std::string> options = {"--skip-same", "--exit"};
        if (reset)
        {
            options.push_back("--reset");
        }
        std::string out;
        ExitInfo exit = d.run(options, program, &out);
        ASSERT_TRUE(exit.exited && exit.code == 0) << out;
        EXPECT_EQ(program, d.target.flash(0, program.size()));
        std::vector<Stk500Target::Command> writes = WithCode(d.target, 0x64);
        ASSERT_EQ(writes.size(), 1u) << out;
        EXPECT_NE(std::string::npos,
                  out.find("\nProgramming - ..#.\n  Verifying - ..#.\n\nStarting...\n\n"
                           "Wrote 128 of 512 bytes (the other pages held them already) and "
                           "verified all of them in "))
            << out;
    }
}

// Under --watch a re-download writes only the pages that changed; a page that another program
// changed meanwhile, although the file left it alone, is found different and written as well.
TEST(PagePasses, WatchRewritesOnlyWhatChangedAndWhatWasChangedBehindItsBack)
{
    TempDir dir;
    PtyPair line;
    Stk500Target target(line.master());
    Bytes program = ProgramBytes(8 * kPage);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--watch", "--reset", "-p", line.slavePath(), "-b", "115200", file});
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("Wrote 1,024 bytes and verified them in ", &at, kWait))
        << tarvik.out();
    ASSERT_EQ(WithCode(target, 0x64).size(), 8u);

    // Another program rewrites page 5; the file changes page 1.
    Bytes tampered(kPage, 0x55);
    target.setFlash(5 * kPage, tampered);
    Bytes next = program;
    next[1 * kPage + 3] ^= 0x01;
    std::string fresh = file + ".new";
    std::ofstream(fresh) << IntelHex(0, next);
    ASSERT_EQ(0, rename(fresh.c_str(), file.c_str()));

    ASSERT_TRUE(tarvik.waitForOutputAfter(
        "Wrote 256 of 1,024 bytes (the other pages held them already)", &at, kWait))
        << tarvik.out();
    std::vector<Stk500Target::Command> writes = WithCode(target, 0x64);
    ASSERT_EQ(writes.size(), 10u);
    EXPECT_NE(std::string::npos, tarvik.out().find("Programming - .#...#..")) << tarvik.out();
    EXPECT_EQ(next, target.flash(0, next.size()));
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

// --read saves what the chip holds below its bootloader (optiboot's 512 bytes here), without
// the erased tail, and the file downloaded again gives the same flash.
TEST(PagePasses, ReadSavesTheFlashAndItDownloadsAgainToTheSameFlash)
{
    TempDir dir;
    std::string backup = dir.path() + "/backup.hex";
    Bytes held = ProgramBytes(5 * kPage + 10);
    const uint32_t kBootloader = 512;
    {
        PtyPair line;
        Stk500Target target(line.master());
        target.setVersions(0x03, 0x04, 0x04); // optiboot's answers
        target.setFlash(0, held);
        target.setFlash(kFlash - kBootloader, Bytes(16, 0x42)); // the bootloader's own section
        TarvikProcess tarvik(
            {"--read=" + backup, "--reset", "--exit", "-p", line.slavePath(), "-b", "115200"},
            TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(kWait);
        ASSERT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
        EXPECT_NE(std::string::npos, tarvik.out().find("\nReading - ")) << tarvik.out();
        EXPECT_NE(std::string::npos, tarvik.out().find("Read 15,872 bytes of flash in "))
            << tarvik.out();
        EXPECT_FALSE(target.inProgrammingMode());
    }
    FileInfo* image = ReadFile(backup.c_str());
    ASSERT_NE(image, nullptr);
    // Whole pages up to the last one that holds data: the erased tail is left out.
    EXPECT_EQ(ImageDataBytes(image), 6 * kPage);
    FreeFile(image);

    PtyPair line;
    Stk500Target fresh(line.master());
    TarvikProcess tarvik({"--reset", "--exit", "-p", line.slavePath(), "-b", "115200", backup},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    ASSERT_TRUE(exit.exited && exit.code == 0) << tarvik.out();
    Bytes expected = held;
    expected.resize(kFlash - kBootloader, 0xFF);
    EXPECT_EQ(expected, fresh.flash(0, kFlash - kBootloader));
}

// A read that fails on the way leaves no file under the name given, and one job per run.
TEST(PagePasses, AFailedReadLeavesNoFileAndAFileWithReadIsRefused)
{
    TempDir dir;
    std::string backup = dir.path() + "/backup.hex";
    {
        PtyPair line;
        Stk500Target target(line.master());
        target.setSilentFrom(12); // a few reads in
        TarvikProcess tarvik({"--read=" + backup, "--reset", "--exit", "--stall=0.5", "-p",
                              line.slavePath(), "-b", "115200"},
                             TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(kWait);
        EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out();
        struct stat st;
        EXPECT_NE(0, stat(backup.c_str(), &st));
    }
    RunResult both = RunTarvik({"--read=" + backup, "--reset", "-p", dir.path() + "/no-port",
                                dir.file("app.hex", IntelHex(0, ProgramBytes(10)))});
    EXPECT_EQ(1, both.exit.code);
    EXPECT_NE(std::string::npos, both.err.find("one job per run")) << both.err;
}

// A save that fails once the flash has been read (here its folder went away meanwhile) is the
// run's last word, and fails the run: the bootloader has let the chip go by then, so it comes
// after "Starting...", and nothing claims the flash was saved.
TEST(PagePasses, ASaveThatFailsIsTheLastLine)
{
    TempDir dir;
    std::string folder = dir.path() + "/usb";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string backup = folder + "/backup.hex";
    PtyPair line;
    Stk500Target target(line.master());
    target.setVersions(0x03, 0x04, 0x04); // optiboot's answers
    target.setFlash(0, ProgramBytes(kPage));
    // About 60 reads of 10 ms each: time enough to take the folder away.
    target.setPageReadTime(Millis(10));
    TarvikProcess tarvik(
        {"--read=" + backup, "--reset", "--exit", "-p", line.slavePath(), "-b", "115200"},
        TarvikProcess::Input::DevNull);
    ASSERT_TRUE(tarvik.waitForOutput("Reading - ", kWait)) << tarvik.out();
    std::filesystem::remove_all(folder);

    ExitInfo exit = tarvik.wait(kWait);
    std::string out = tarvik.out();
    EXPECT_TRUE(exit.exited && exit.code == 1) << out;
    size_t starting = out.find("Starting...");
    size_t error = out.find("ERROR: Cannot write '" + backup + "'");
    ASSERT_NE(std::string::npos, error) << out;
    EXPECT_LT(starting, error) << out;
    EXPECT_EQ(std::string::npos, out.find('\n', out.find('\n', error) + 1)) << "after the error:\n"
                                                                            << out;
    EXPECT_EQ(std::string::npos, out.find("saved them")) << out;
}

// --read reaches up to the bootloader that answered, known by the version parameters it gives:
// optiboot's 512 bytes, ATmegaBOOT's section as the boards' fuses set it. For a bootloader not
// known here it reaches up to the chip's smallest boot section, and says so; a chip without a
// boot section is read whole.
struct ReachCase
{
    const char* name;
    Bytes signature;
    uint32_t flashSize;
    uint8_t versions[3]; // hardware, software major and minor
    uint32_t reach;
    bool unknown;
};

void PrintTo(const ReachCase& c, std::ostream* out)
{
    *out << c.name;
}

class BackupReach : public ::testing::TestWithParam<ReachCase>
{
};

TEST_P(BackupReach, EndsWhereTheBootloaderBegins)
{
    const ReachCase& c = GetParam();
    TempDir dir;
    std::string backup = dir.path() + "/backup.hex";
    PtyPair line;
    Stk500Target target(line.master(), c.signature, c.flashSize);
    target.setVersions(c.versions[0], c.versions[1], c.versions[2]);
    // Bytes at the very top of the flash: only --read-all would take them.
    target.setFlash(c.flashSize - 16, Bytes(16, 0x42));
    target.setFlash(c.reach - 16, Bytes(16, 0x24));
    TarvikProcess tarvik(
        {"--read=" + backup, "--reset", "--exit", "-p", line.slavePath(), "-b", "115200"},
        TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(Millis(30000));
    ASSERT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    EXPECT_EQ(tarvik.out().find("not one tarvik knows") != std::string::npos, c.unknown)
        << tarvik.out();
    FileInfo* image = ReadFile(backup.c_str());
    ASSERT_NE(image, nullptr);
    uint32_t end = 0;
    for (const FileSegment* segment = image->head; segment; segment = segment->next)
    {
        end = std::max(end, segment->address + segment->lenThisSegment);
    }
    FreeFile(image);
    EXPECT_EQ(end, c.reach) << tarvik.out();
}

INSTANTIATE_TEST_SUITE_P(
    Bootloaders, BackupReach,
    ::testing::Values(
        ReachCase{"optiboot_atmega328p", {0x1E, 0x95, 0x0F}, 32768, {3, 4, 4}, 32256, false},
        ReachCase{"atmegaboot_atmega328p", {0x1E, 0x95, 0x0F}, 32768, {2, 1, 16}, 30720, false},
        ReachCase{"atmegaboot_atmega1280", {0x1E, 0x97, 0x03}, 131072, {2, 1, 16}, 126976, false},
        ReachCase{"unknown_atmega328p", {0x1E, 0x95, 0x0F}, 32768, {2, 4, 5}, 32256, true},
        ReachCase{"unknown_atmega48", {0x1E, 0x92, 0x05}, 4096, {2, 4, 5}, 4096, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A page the file gives only in part keeps the chip's bytes in its holes, so that data the
// application keeps in flash beside the program is not wiped; the plain announcing run writes
// the holes erased, as it always has, and so does --erase.
struct HolesCase
{
    const char* name;
    std::vector<std::string> options;
    bool kept;
    bool erase = false; // the pages the file leaves out are erased too
};

void PrintTo(const HolesCase& c, std::ostream* out)
{
    *out << c.name;
}

class PageHoles : public ::testing::TestWithParam<HolesCase>
{
};

TEST_P(PageHoles, KeepTheChipsBytesOrAreErased)
{
    const HolesCase& c = GetParam();
    Download d;
    Bytes old = ProgramBytes(3 * kPage, 0x17);
    d.target.setFlash(0, old);
    // Two runs in one page, and a run inside the next one.
    Bytes a = ProgramBytes(20, 0x61), b = ProgramBytes(30, 0x62), e = ProgramBytes(10, 0x63);
    std::string file =
        d.dir.file("app.hex", IntelHex({{0x0010, a}, {0x0050, b}, {uint16_t(kPage + 0x40), e}}));
    std::vector<std::string> options = c.options;
    bool announcing = std::find(options.begin(), options.end(), "--reset") == options.end();
    options.insert(options.end(), {"-p", d.line.slavePath(), "-b", "115200", file});
    TarvikProcess tarvik(options);
    if (announcing)
    {
        ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait));
        d.target.announce();
    }
    ASSERT_TRUE(tarvik.waitForOutput("Starting...", kWait)) << tarvik.out();
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);

    Bytes expected = c.kept ? old : Bytes(old.size(), 0xFF);
    if (!c.erase)
    {
        std::copy(old.begin() + 2 * kPage, old.end(), expected.begin() + 2 * kPage); // not written
    }
    std::copy(a.begin(), a.end(), expected.begin() + 0x10);
    std::copy(b.begin(), b.end(), expected.begin() + 0x50);
    std::copy(e.begin(), e.end(), expected.begin() + kPage + 0x40);
    EXPECT_EQ(expected, d.target.flash(0, 3 * kPage)) << tarvik.out();
    EXPECT_EQ(c.erase, tarvik.out().find("Programming - ##\n") == std::string::npos)
        << tarvik.out();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PageHoles,
    ::testing::Values(HolesCase{"reset", {"--reset", "--exit"}, true},
                      HolesCase{"watch", {"--watch"}, true}, HolesCase{"plain", {}, false},
                      HolesCase{"reset_erase", {"--reset", "--exit", "--erase"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });
