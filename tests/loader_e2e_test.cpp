// The program file through the built program: overlapping records refused before the port is
// opened, files without their end record downloaded with a warning (and awaited under
// --watch), and ELF files downloaded as their Intel HEX would be.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ElfFiles.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

#ifdef AVR_BOARD_BINARY
#include "AvrBoard.h"
#endif

namespace
{

const Millis kWait(20000);

// Records 0x000-0x1FF of 0x11, then 0x100-0x13F of 0x22, in records of 16 bytes.
std::string OverlappingFile()
{
    return IntelHex({{0, Bytes(0x200, 0x11)}, {0x100, Bytes(0x40, 0x22)}});
}

std::string OverlapMessage(const std::string& file)
{
    return "File '" + file +
           "': line 33 gives 0x22 for address 0x00100, which line 17 gave as 0x11: records that "
           "overlap must agree\n";
}

// Every kind of run reads the file before it opens the port, which does not exist here: the
// refusal is all that is said.
TEST(LoaderProgram, OverlapThatDisagreesIsRefusedBeforeThePortIsOpened)
{
    TempDir dir;
    std::string file = dir.file("app.hex", OverlappingFile());
    std::string port = dir.path() + "/no-such-port";
    const std::vector<std::vector<std::string>> runs = {
        {},
        {"--reset"},
        {"--reset", "--exit"},
        {"--reset", "--stk500v2", "--exit"},
        {"-m"},
        {"--watch", "--reset"},
    };
    for (const std::vector<std::string>& options : runs)
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-p", port, "-b", "115200", file});
        SCOPED_TRACE(testing::PrintToString(options));
        RunResult run = RunTarvik(args);
        ASSERT_TRUE(run.exit.finished);
        EXPECT_TRUE(run.exit.exited && run.exit.code == 1);
        EXPECT_EQ(run.err, OverlapMessage(file));
        EXPECT_EQ(run.out, "");
    }
}

// The test program itself is an ELF file, but not an AVR program: it is named, with the reason,
// on one line.
TEST(LoaderProgram, ElfFileOfAnotherProcessorIsRefusedWithItsName)
{
    TempDir dir;
    RunResult run = RunTarvik({"--reset", "-p", dir.path() + "/no-such-port", TARVIK_BINARY});
    ASSERT_TRUE(run.exit.finished);
    EXPECT_TRUE(run.exit.exited && run.exit.code == 1);
    std::string named = "File '" + std::string(TARVIK_BINARY) + "': ";
    EXPECT_EQ(run.err.compare(0, named.size(), named), 0) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.out, "");
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// What a download by `--reset --exit` on a scripted bootloader left: the run and the flash.
struct ScriptedDownload
{
    ExitInfo exit;
    std::string out;
    std::string err;
    Bytes flash;
};

ScriptedDownload DownloadOnAScriptedTarget(const std::string& file, size_t flashBytes)
{
    PtyPair line;
    Stk500Target target(line.master());
    TarvikProcess tarvik({"--reset", "--exit", "-p", line.slavePath(), "-b", "115200", file},
                         TarvikProcess::Input::DevNull);
    ScriptedDownload result;
    result.exit = tarvik.wait(kWait);
    result.out = tarvik.out();
    result.err = tarvik.err();
    result.flash = target.flash(0, static_cast<uint32_t>(flashBytes));
    return result;
}

// A file cut short still holds a program: it is downloaded, with one warning line.
TEST(LoaderProgram, FileWithoutItsEndRecordIsDownloadedWithAWarning)
{
    Bytes program = ProgramBytes(300);
    std::string hex = IntelHex(0, program);
    std::string srec = SRecords({{0, program}});
    struct
    {
        const char* name;
        std::string contents;
        bool warns;
    } cases[] = {
        {"whole Intel HEX", hex, false},
        {"Intel HEX without its end record", hex.substr(0, hex.find(":00000001FF")), true},
        {"S-records without their S9", srec.substr(0, srec.find("S9")), true},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string file = dir.file("app.hex", c.contents);
        ScriptedDownload run = DownloadOnAScriptedTarget(file, program.size());
        EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
        EXPECT_EQ(run.err, c.warns ? "Warning: '" + file +
                                         "' has no end-of-file record: it may be cut short\n"
                                   : "");
        EXPECT_EQ(run.flash, program);
    }
}

// The ELF reader builds what every engine walks: a program made by hand goes in as its bytes
// at their load addresses, .data's initial values after the code.
TEST(LoaderProgram, ElfFileIsDownloaded)
{
    Bytes text = ProgramBytes(700, 3);
    Bytes data = ProgramBytes(30, 4);
    TempDir dir;
    Bytes elf = MakeElf({{0, text}, {0x800100, {}, PT_LOAD, 64}, {700, data}});
    std::string file = dir.file("app.elf", std::string(elf.begin(), elf.end()));
    ScriptedDownload run = DownloadOnAScriptedTarget(file, 730);
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    Bytes expected = text;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(run.flash, expected);
}

// --watch on a scripted bootloader that --reset reaches: each version the watch takes is
// either downloaded or awaited, and the log says which.
class WatchedFile
{
  public:
    WatchedFile(const std::string& first)
        : m_file(m_dir.file("app.hex", first)), m_target(m_line.master()),
          m_tarvik({"--watch", "--reset", "-p", m_line.slavePath(), "-b", "115200", m_file})
    {
    }

    const std::string& file() const { return m_file; }
    Stk500Target& target() { return m_target; }
    TarvikProcess& tarvik() { return m_tarvik; }

    // Waits for `text` after what was found before; `between` gets what came in between.
    bool next(const std::string& text, std::string* between = nullptr)
    {
        size_t from = m_at;
        if (!m_tarvik.waitForOutputAfter(text, &m_at, kWait))
        {
            return false;
        }
        if (between != nullptr)
        {
            *between = m_tarvik.out().substr(from, m_at - text.size() - from);
        }
        return true;
    }

    void write(const std::string& contents) { WriteFile(m_file, contents); }

  private:
    TempDir m_dir;
    std::string m_file;
    PtyPair m_line;
    Stk500Target m_target;
    TarvikProcess m_tarvik;
    size_t m_at = 0;
};

TEST(WatchLoader, AnUnfinishedOrEmptyVersionIsAwaitedAndTheNextWholeOneDownloaded)
{
    Bytes first = ProgramBytes(300, 1);
    Bytes second = ProgramBytes(300, 2);
    std::string secondHex = IntelHex(0, second);
    WatchedFile run(IntelHex(0, first));
    ASSERT_TRUE(run.next("Starting...\n\n")) << run.tarvik().out();
    ASSERT_EQ(run.target().flash(0, 300), first);
    size_t commands = run.target().commandCount();

    // A build halfway through its file: the records so far, without the end record.
    run.write(secondHex.substr(0, secondHex.size() / 2 - secondHex.size() / 2 % 44));
    std::string between;
    ASSERT_TRUE(run.next("'" + run.file() +
                             "' has no end-of-file record yet: waiting for the file to be "
                             "complete\n",
                         &between))
        << run.tarvik().out();
    EXPECT_EQ(std::string::npos, between.find("changed")) << between;
    EXPECT_EQ(run.target().commandCount(), commands) << "a download began";

    // A file that holds only its end record: the board is not even reset for it.
    run.write(":00000001FF\n");
    ASSERT_TRUE(run.next(
        "'" + run.file() + "' holds no data to download; waiting for its next change\n", &between))
        << run.tarvik().out();
    EXPECT_EQ(std::string::npos, between.find("changed")) << between;
    EXPECT_EQ(run.target().commandCount(), commands) << "a download began";

    run.write(secondHex);
    ASSERT_TRUE(run.next("\nFile '" + run.file() + "' changed: a new download begins\n"))
        << run.tarvik().out();
    ASSERT_TRUE(run.next("Starting...\n\n")) << run.tarvik().out();
    EXPECT_EQ(run.target().flash(0, 300), second);
    // The warning belongs to the run's own start, not to what the watch awaits.
    EXPECT_EQ(run.tarvik().err(), "");
    run.tarvik().signal(SIGTERM);
    run.tarvik().wait(kWait);
}

#ifdef AVR_BOARD_BINARY

// The demo application's ELF file, as avr-gcc wrote it beside its Intel HEX, on the chip-true
// Uno and Mega 2560: the flash then holds what avr-objcopy made of it.
TEST(LoaderBoard, TheCompilersElfFileProgramsTheBoard)
{
    for (const BoardKind& kind : {kOptibootATmega328P, kStk500v2ATmega2560})
    {
        SCOPED_TRACE(kind.name);
        Bytes binary = ReadWholeFile(DemoFile(HELLO_DIR, "hello", kind, "bin"));
        ASSERT_FALSE(binary.empty());
        AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
        ASSERT_TRUE(board.waitReady());
        std::vector<std::string> args = {"--reset",        "--exit", "-p",
                                         board.linePath(), "-b",     std::to_string(kind.baud)};
        if (std::string(kind.bootloader) == "stk500v2")
        {
            args.push_back("--stk500v2");
        }
        args.push_back(DemoFile(HELLO_DIR, "hello", kind, "elf"));
        TarvikProcess tarvik(args, TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(Millis(60000));
        EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
        EXPECT_EQ(tarvik.err(), "");
        Bytes flash;
        ASSERT_TRUE(board.stop(flash).finished);
        ASSERT_GE(flash.size(), binary.size());
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + binary.size()), binary);
    }
}

#endif

} // namespace
