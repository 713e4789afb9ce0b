// --watch through the built program: one run that downloads every new version of its file on
// the simulated board, in both of the board's forms (a stock bootloader that the host resets,
// and one that announces itself when its reset button is pressed), the options it is refused
// with, and the memory that a long run of reloads takes on a scripted target.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(20000);

std::string ChangedLine(const std::string& file)
{
    return "\nFile '" + file + "' changed: a new download begins\n";
}

// The watched file and the run's output, read in order: each wait looks only at what came
// after the text that the previous one found.
class WatchedRun
{
  public:
    WatchedRun(const std::string& contents, const std::string& device)
        : m_file(m_dir.file("app.hex", contents)), m_device(device)
    {
    }

    void start(const std::string& port, bool reset)
    {
        std::vector<std::string> args = {"--watch"};
        if (reset)
        {
            args.push_back("--reset");
        }
        args.insert(args.end(), {"-p", port, "-b", "115200", m_file});
        m_tarvik = std::make_unique<TarvikProcess>(args);
    }

    TarvikProcess& tarvik() { return *m_tarvik; }
    const std::string& file() const { return m_file; }
    std::string log() { return m_tarvik->out() + "\n--- stderr:\n" + m_tarvik->err(); }

    void writeInPlace(const std::string& contents)
    {
        std::ofstream(m_file, std::ios::binary | std::ios::trunc) << contents;
    }
    void renameOnto(const std::string& contents)
    {
        std::string fresh = m_file + ".new";
        std::ofstream(fresh, std::ios::binary) << contents;
        ASSERT_EQ(0, std::rename(fresh.c_str(), m_file.c_str()));
    }
    void remove() { ASSERT_EQ(0, std::remove(m_file.c_str())); }

    // Waits for `text` past what was read so far; on success `before` gets what came in
    // between, and reading goes on after the text.
    bool next(const std::string& text, std::string* before = nullptr)
    {
        auto deadline = Clock::now() + kWait;
        for (;;)
        {
            std::string out = m_tarvik->out();
            size_t at = out.find(text, m_read);
            if (at != std::string::npos)
            {
                if (before)
                {
                    *before = out.substr(m_read, at - m_read);
                }
                m_read = at + text.size();
                return true;
            }
            if (Clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(Millis(5));
        }
    }

    // A whole download, from the bootloader's answer to the new program's first words.
    void expectDownload(const std::string& firstWords)
    {
        std::string during;
        std::string summary;
        ASSERT_TRUE(next("Starting...\n\n", &during)) << log();
        // One line of summary, then the new program.
        ASSERT_TRUE(next("\n", &summary)) << log();
        EXPECT_EQ(0u, summary.find("Wrote ")) << summary;
        std::string between;
        ASSERT_TRUE(next(firstWords, &between)) << log();
        EXPECT_EQ("", between);
        EXPECT_NE(std::string::npos,
                  during.find("Bootloader detected\nFound: " + m_device + "\n\nProgramming - #"))
            << during;
        EXPECT_NE(std::string::npos, during.find("\n  Verifying - #")) << during;
        EXPECT_EQ(std::string::npos, during.find("ERROR")) << during;
        // A new version never breaks into a download that runs.
        EXPECT_EQ(std::string::npos, during.find("' changed: ")) << during;
    }

    // Nothing is downloaded before the change is announced; `thenReset` is what the target
    // needs to start its bootloader again.
    void expectChange(const std::function<void()>& thenReset)
    {
        std::string before;
        ASSERT_TRUE(next(ChangedLine(m_file), &before)) << log();
        EXPECT_EQ(std::string::npos, before.find("Bootloader detected")) << before;
        thenReset();
    }

  private:
    TempDir m_dir;
    std::string m_file;
    std::string m_device;
    std::unique_ptr<TarvikProcess> m_tarvik;
    size_t m_read = 0;
};

struct Refusal
{
    const char* name;
    std::vector<std::string> args; // PORT and FILE stand for paths that do not exist
    std::string message;
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class WatchRefused : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(WatchRefused, EndsWithItsMessageBeforeOpeningAnything)
{
    // Opening the port or reading the file would each have added a complaint of its own.
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
    {
        if (arg == "PORT" || arg == "FILE")
        {
            arg = dir.path() + "/" + arg;
        }
    }
    RunResult run = RunTarvik(args);
    ASSERT_TRUE(run.exit.finished);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(1, run.exit.code);
    EXPECT_EQ(GetParam().message, run.err);
    EXPECT_EQ("", run.out);
}

const char kNotWithExit[] =
    "--watch and --exit cannot be used together: a watched file is downloaded again and again\n";

INSTANTIATE_TEST_SUITE_P(
    Options, WatchRefused,
    ::testing::Values(Refusal{"WithoutAFile",
                              {"--watch", "-p", "PORT"},
                              "--watch needs a program file to download\n"},
                      Refusal{
                          "WithExit", {"--watch", "--exit", "-p", "PORT", "FILE"}, kNotWithExit},
                      Refusal{"WithExitGivenFirst",
                              {"--exit", "--reset", "--watch", "-p", "PORT", "FILE"},
                              kNotWithExit}),
    [](const auto& info) { return std::string(info.param.name); });

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 6, "VmRSS:") == 0)
        {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The leak check of a sanitizer build never runs here: a watching run ends only by a signal
// or by _exit. What the run holds is measured instead: a reload that kept the image it
// replaced would add its 30 KiB every time.
TEST(WatchMemory, EachReloadFreesTheImageItReplaces)
{
    const size_t kImageSize = 30 * 1024;
    const int kReloads = 20;
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks would wait in the quarantine instead of being used again.
    const char* given = getenv("ASAN_OPTIONS");
    std::string asanOptions = given ? given : "";
    setenv("ASAN_OPTIONS",
           (asanOptions + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
#endif
    PtyPair line;
    Stk500Target target(line.master(), {0x1E, 0x95, 0x0F}, 32768);
    WatchedRun run(IntelHex(0, ProgramBytes(kImageSize, 0)), "ATMega328P");
    run.start(line.slavePath(), false);
#if defined(__SANITIZE_ADDRESS__)
    given ? setenv("ASAN_OPTIONS", asanOptions.c_str(), 1) : unsetenv("ASAN_OPTIONS");
#endif
    ASSERT_TRUE(run.next("ReaderThread started\n")) << run.log();
    target.announce();
    run.expectDownload("");

    long settled = 0;
    for (int version = 1; version <= kReloads && !HasFailure(); ++version)
    {
        run.writeInPlace(IntelHex(0, ProgramBytes(kImageSize, static_cast<uint8_t>(version))));
        run.expectChange([&] { target.announce(); });
        run.expectDownload("");
        if (version == 2)
        {
            // The first reloads leave the allocator's own structures behind.
            settled = ResidentKiB(run.tarvik().pid());
        }
    }
    long grown = ResidentKiB(run.tarvik().pid()) - settled;
    EXPECT_LT(grown, long(kImageSize / 1024) * (kReloads - 2) / 4)
        << "KiB more after " << kReloads << " reloads";
    EXPECT_EQ(ProgramBytes(kImageSize, kReloads), target.flash(0, kImageSize));
    run.tarvik().signal(SIGTERM);
    run.tarvik().wait(kWait);
}

#ifdef AVR_BOARD_BINARY

const std::string kGreeting = "Hello from tarvik's demo board!";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program file and what the flash must hold once it is in.
struct Image
{
    std::string hex;
    std::vector<DataRun> runs;
};

// A demo application, with extra data after it. The extra runs lie in 1024-byte segments of
// their own, which a later image leaves alone: the flash at the end of a run still shows that
// each version went in whole.
Image DemoImage(const std::string& dir, const std::string& name,
                const std::vector<DataRun>& extra = {})
{
    std::string stem = dir + "/" + name + "_atmega168";
    Image image;
    image.hex = ReadText(stem + ".hex");
    image.runs = {{0, ReadWholeFile(stem + ".bin")}};
    if (!extra.empty())
    {
        image.hex = image.hex.substr(0, image.hex.find(":00000001FF")) + IntelHex(extra);
        image.runs.insert(image.runs.end(), extra.begin(), extra.end());
    }
    return image;
}

void ExpectFlashHolds(const Bytes& flash, const std::vector<DataRun>& runs)
{
    for (const DataRun& run : runs)
    {
        ASSERT_GE(flash.size(), run.address + run.data.size());
        EXPECT_EQ(run.data,
                  Bytes(flash.begin() + run.address, flash.begin() + run.address + run.data.size()))
            << "at 0x" << std::hex << run.address;
    }
}

// The two ways a board comes back to its bootloader.
struct BoardForm
{
    const char* name;
    std::vector<std::string> boardArgs;
    // tarvik resets the board (by reopening the line); otherwise the test presses the board's
    // reset button once the change is announced.
    bool resetOption;
};

void PrintTo(const BoardForm& form, std::ostream* os)
{
    *os << form.name;
}

const BoardForm kStock = {
    "StockResetByTheHost", {"--mcu", "atmega168", "--no-announce", "--reset-on-open"}, true};
const BoardForm kAnnouncing = {
    "AnnouncingResetByItsButton", {"--mcu", "atmega168", "--wait-open"}, false};

// The simulated board with a watching run on its line.
class BoardRun
{
  public:
    BoardRun(const BoardForm& form, const Image& first)
        : m_form(form), m_board(AVR_BOARD_BINARY, form.boardArgs), m_run(first.hex, "ATMega168")
    {
    }

    bool start()
    {
        if (!m_board.waitReady())
        {
            return false;
        }
        m_run.start(m_board.linePath(), m_form.resetOption);
        return true;
    }

    WatchedRun& run() { return m_run; }

    void expectChangeAndDownload(const std::string& firstWords)
    {
        m_run.expectChange(
            [this]
            {
                if (!m_form.resetOption)
                {
                    m_board.pressReset();
                }
            });
        m_run.expectDownload(firstWords);
    }

    // Ends the run; the flash as the board left it.
    Bytes stop()
    {
        m_run.tarvik().signal(SIGTERM);
        m_run.tarvik().wait(kWait);
        Bytes flash;
        EXPECT_TRUE(m_board.stop(flash).finished);
        return flash;
    }

  private:
    BoardForm m_form;
    AvrBoard m_board;
    WatchedRun m_run;
};

class WatchOnTheBoard : public ::testing::TestWithParam<BoardForm>
{
};

TEST_P(WatchOnTheBoard, EveryNewVersionIsDownloadedAndABrokenOneIsSkipped)
{
    Image a = DemoImage(HELLO_DIR, "hello", {{0x2000, ProgramBytes(32, 1)}});
    Image b = DemoImage(CHATTER_DIR, "chatter", {{0x2800, ProgramBytes(32, 2)}});
    Image c = DemoImage(HELLO_DIR, "hello", {{0x3000, ProgramBytes(32, 3)}});
    // A good first line, so that the message must be the parser's own.
    std::string broken = HexRecord(0, 0, ProgramBytes(16)) +
                         ":10001000101112131415161718191A1B1C1D1E1F00\n:00000001FF\n";

    BoardRun board(GetParam(), a);
    ASSERT_TRUE(board.start());
    WatchedRun& run = board.run();
    run.expectDownload(Green(kGreeting));

    // Written elsewhere and renamed onto the file, as a build does.
    run.renameOnto(b.hex);
    board.expectChangeAndDownload(Green("chatter 1"));

    run.writeInPlace(broken);
    std::string before;
    ASSERT_TRUE(
        run.next("'" + run.file() + "' did not load; waiting for its next change\n", &before))
        << run.log();
    EXPECT_TRUE(run.tarvik().waitForError("Error: line 2: ", kWait)) << run.log();
    EXPECT_EQ(std::string::npos, before.find("changed")) << before;

    run.writeInPlace(c.hex);
    board.expectChangeAndDownload(Green(kGreeting));

    // The earlier programs are overwritten; their extra segments show that each went in whole.
    Bytes flash = board.stop();
    ExpectFlashHolds(flash, {a.runs.back(), b.runs.back()});
    ExpectFlashHolds(flash, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Forms, WatchOnTheBoard, ::testing::Values(kStock, kAnnouncing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WatchOnTheStockBoard, AChangeDuringADownloadFollowsItOnceItHasCompleted)
{
    // About 2.5 s on the line: long enough for the change to come while it runs.
    DataRun far = {0x400, ProgramBytes(12 * 1024, 4)};
    Image big = DemoImage(HELLO_DIR, "hello", {far});
    Image next = DemoImage(CHATTER_DIR, "chatter", {{0x3800, ProgramBytes(32, 5)}});

    BoardRun board(kStock, big);
    ASSERT_TRUE(board.start());
    WatchedRun& run = board.run();
    ASSERT_TRUE(run.tarvik().waitForOutput("\nProgramming - #", kWait)) << run.log();
    run.renameOnto(next.hex);
    ASSERT_EQ(std::string::npos, run.tarvik().out().find("Starting..."))
        << "the download ended before the file changed";

    run.expectDownload("");
    board.expectChangeAndDownload(Green("chatter 1"));

    Bytes flash = board.stop();
    // The first download's far end is there: the change did not cut it short.
    ExpectFlashHolds(flash, {far});
    ExpectFlashHolds(flash, next.runs);
}

// Keys typed from the moment a new version is announced, through the reset and the download,
// wait for the new application: one that went out would be lost in the reset, or meet
// optiboot as it starts and end its download.
TEST(WatchOnTheStockBoard, KeysTypedAsANewVersionBeginsReachItsApplication)
{
    // Every page past the program differs between the two: a download of about 2 s.
    Image a = DemoImage(HELLO_DIR, "hello", {{0x1000, ProgramBytes(8 * 1024, 1)}});
    Image b = DemoImage(HELLO_DIR, "hello", {{0x1000, ProgramBytes(8 * 1024, 2)}});
    BoardRun board(kStock, a);
    ASSERT_TRUE(board.start());
    WatchedRun& run = board.run();
    run.expectDownload(Green(kGreeting));

    run.renameOnto(b.hex);
    ASSERT_TRUE(run.next(ChangedLine(run.file()))) << run.log();
    size_t changedAt = run.tarvik().out().find(ChangedLine(run.file()));
    // Keys the greeting does not hold: the application echoes each one.
    const std::string kKeys = "zqxjwyupcgn";
    std::string typed;
    while (run.tarvik().out().find("Starting...", changedAt) == std::string::npos &&
           typed.size() < 500)
    {
        typed += kKeys[typed.size() % kKeys.size()];
        run.tarvik().typeKeys(typed.substr(typed.size() - 1));
        std::this_thread::sleep_for(Millis(20));
    }
    std::string during;
    ASSERT_TRUE(run.next("Starting...\n\n", &during)) << run.log();
    EXPECT_EQ(std::string::npos, during.find("ERROR")) << during;
    EXPECT_NE(std::string::npos, during.find("\n  Verifying - ")) << during;
    EXPECT_GT(typed.size(), 10u) << "the download was over too soon to show anything";
    ASSERT_TRUE(run.next(Green(kGreeting))) << run.log();
    for (size_t i = 0; i < typed.size(); ++i)
    {
        ASSERT_TRUE(run.next(Green(typed.substr(i, 1))))
            << "key " << i << " of " << typed.size() << " lost\n"
            << run.log();
    }
    ExpectFlashHolds(board.stop(), b.runs);
}

TEST(WatchOnTheStockBoard, AFileThatDisappearsAndComesBackIsPickedUpAgain)
{
    Image a = DemoImage(HELLO_DIR, "hello");
    Image b = DemoImage(CHATTER_DIR, "chatter", {{0x3000, ProgramBytes(32, 6)}});

    BoardRun board(kStock, a);
    ASSERT_TRUE(board.start());
    WatchedRun& run = board.run();
    run.expectDownload(Green(kGreeting));

    run.remove();
    // A while without the file, as between a clean and the next build.
    std::this_thread::sleep_for(Millis(500));
    run.writeInPlace(b.hex);
    board.expectChangeAndDownload(Green("chatter 1"));

    ExpectFlashHolds(board.stop(), b.runs);
}

#else

TEST(WatchOnTheBoard, NeedsTheSimulatedBoard)
{
    FAIL() << "the simulated board was not built: simavr and avr-gcc are needed";
}

#endif

} // namespace

namespace
{

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// What was found to leave --watch deaf for good, each followed by a change that must be
// downloaded: a download that stops answering, a refused image, the folder made again, a
// watched symlink, an attribute change.
struct DeafCase
{
    const char* name;
    // Writes the first version and returns the path to watch.
    std::function<std::string(const TempDir&, Stk500Target&)> prepare;
    bool firstFails;
    // Makes the change (the second version is `next`).
    std::function<void(const TempDir&, Stk500Target&, const std::string& next)> change;
};

void PrintTo(const DeafCase& c, std::ostream* os)
{
    *os << c.name;
}

const Bytes kFirst = ProgramBytes(600, 1);
const Bytes kNext = ProgramBytes(600, 2);

std::string InFolder(const TempDir& dir)
{
    mkdir((dir.path() + "/build").c_str(), 0777);
    std::string path = dir.path() + "/build/app.hex";
    WriteFile(path, IntelHex(0, kFirst));
    return path;
}

const DeafCase kDeafCases[] = {
    {"DownloadThatStopsAnswering",
     [](const TempDir& dir, Stk500Target& target)
     {
         target.setSilentFrom(10);
         return dir.file("app.hex", IntelHex(0, kFirst));
     },
     true,
     [](const TempDir& dir, Stk500Target& target, const std::string& next)
     {
         target.setSilentFrom(0);
         WriteFile(dir.path() + "/app.hex", next);
     }},
    {"RefusedImage",
     [](const TempDir& dir, Stk500Target&)
     { return dir.file("app.hex", IntelHex(0x3F00, ProgramBytes(512))); },
     true,
     [](const TempDir& dir, Stk500Target&, const std::string& next)
     { WriteFile(dir.path() + "/app.hex", next); }},
    {"FolderMadeAgain", [](const TempDir& dir, Stk500Target&) { return InFolder(dir); }, false,
     [](const TempDir& dir, Stk500Target&, const std::string& next)
     {
         std::string folder = dir.path() + "/build";
         ASSERT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
         std::this_thread::sleep_for(Millis(100));
         ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
         WriteFile(folder + "/app.hex", next);
     }},
    {"SymlinkTarget",
     [](const TempDir& dir, Stk500Target&)
     {
         std::string target = InFolder(dir);
         std::string link = dir.path() + "/current.hex";
         EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
         return link;
     },
     false,
     [](const TempDir& dir, Stk500Target&, const std::string& next)
     { WriteFile(dir.path() + "/build/app.hex", next); }},
    {"AttributeChange",
     [](const TempDir& dir, Stk500Target&) { return dir.file("app.hex", IntelHex(0, kFirst)); },
     false,
     [](const TempDir& dir, Stk500Target&, const std::string&)
     { ASSERT_EQ(0, chmod((dir.path() + "/app.hex").c_str(), 0600)); }},
};

class WatchNeverDeaf : public ::testing::TestWithParam<DeafCase>
{
};

} // namespace

TEST_P(WatchNeverDeaf, TheNextChangeIsDownloaded)
{
    const DeafCase& c = GetParam();
    TempDir dir;
    PtyPair line;
    Stk500Target target(line.master());
    std::string path = c.prepare(dir, target);
    TarvikProcess tarvik({"--watch", "--stall=0.5", "-p", line.slavePath(), "-b", "115200", path});
    size_t at = 0;
    ASSERT_TRUE(tarvik.waitForOutputAfter("ReaderThread started\n", &at, kWait)) << tarvik.out();
    target.announce();
    if (c.firstFails)
    {
        ASSERT_TRUE(tarvik.waitForOutputAfter("Waiting for the next change of '" + path + "'\n",
                                              &at, kWait))
            << tarvik.out();
    }
    else
    {
        ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...\n\n", &at, kWait)) << tarvik.out();
    }
    // The attribute change keeps the first version: the flash must hold that one.
    bool sameContents = std::string(c.name) == "AttributeChange";
    const Bytes& expected = sameContents ? kFirst : kNext;
    c.change(dir, target, IntelHex(0, expected));
    ASSERT_TRUE(tarvik.waitForOutputAfter("' changed: a new download begins\n", &at, kWait))
        << tarvik.out();
    target.announce();
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...\n\n", &at, kWait)) << tarvik.out();
    EXPECT_EQ(expected, target.flash(0, expected.size()));
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

INSTANTIATE_TEST_SUITE_P(Faults, WatchNeverDeaf, ::testing::ValuesIn(kDeafCases),
                         [](const auto& info) { return std::string(info.param.name); });
