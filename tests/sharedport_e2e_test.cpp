// Another program that has the port open and reads it (a serial monitor left running, or any
// program of root's, which the exclusive hold does not keep out): it takes some of the bytes
// that wake tarvik's wait. Every wait and limit must still fire on time, and the program is
// named before a download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

#include "OtherReader.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "TarvikProcess.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A sanitizer build's program takes about a second more to start and to end; the bound is the
// normal build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const Millis kSanitizerSlack(2000);
#else
const Millis kSanitizerSlack(0);
#endif

// A run that races another reader for the application's bytes.
struct SharedLine
{
    PtyPair line;
    std::unique_ptr<OtherReader> reader;
    std::unique_ptr<TarvikProcess> tarvik;
    ExitInfo exit;
    Millis took{0};
};

std::string Warning(pid_t pid)
{
    return "cat (pid " + std::to_string(pid) +
           ") also has the port open: it may take the bootloader's answers\n";
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

} // namespace

// The race is lost only now and then (the other reader must take the last byte of a burst
// while tarvik is between its wait and its read), so the tries run side by side: 20 of them
// take the time of one.
TEST(SharedPort, ARunThatEndsByItselfEndsInTimeWhileAnotherProgramReadsThePort)
{
    const int kTries = 20;
    const Millis kWait(2000);
    const Millis kBound = kWait + Millis(1000) + kSanitizerSlack;
    const Millis kChatter(700);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, ProgramBytes(300)}}));

    std::vector<std::unique_ptr<SharedLine>> runs;
    for (int i = 0; i < kTries; ++i)
    {
        auto run = std::make_unique<SharedLine>();
        run->reader = std::make_unique<OtherReader>(run->line.slavePath());
        ASSERT_GT(run->reader->pid(), 0);
        runs.push_back(std::move(run));
    }
    std::vector<std::thread> waits;
    for (auto& run : runs)
    {
        SharedLine* r = run.get();
        auto start = Clock::now();
        r->tarvik = std::make_unique<TarvikProcess>(
            std::vector<std::string>{"--reset", "--exit", "--wait=2", "--stall=1", "-p",
                                     r->line.slavePath(), file},
            TarvikProcess::Input::DevNull);
        waits.emplace_back(
            [r, start, kBound]
            {
                r->exit = r->tarvik->wait(kBound + Millis(5000));
                r->took = std::chrono::duration_cast<Millis>(Clock::now() - start);
            });
    }
    // An application that talks for a while, then falls silent.
    auto chatterEnd = Clock::now() + kChatter;
    while (Clock::now() < chatterEnd)
    {
        for (auto& run : runs)
        {
            uint8_t byte = 'x';
            (void)!write(run->line.master(), &byte, 1);
        }
        std::this_thread::sleep_for(Millis(1));
    }
    for (std::thread& wait : waits)
    {
        wait.join();
    }

    for (size_t i = 0; i < runs.size(); ++i)
    {
        SharedLine& run = *runs[i];
        std::string out = run.tarvik->out();
        std::string err = run.tarvik->err();
        EXPECT_TRUE(run.exit.finished) << "try " << i << " still ran\n" << out << err;
        EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << "try " << i << "\n" << out << err;
        EXPECT_LE(run.took, kBound) << "try " << i;
        EXPECT_EQ(CountOf(out, "ERROR"), 1u) << "try " << i << "\n" << out;
        EXPECT_EQ(err.find("read failed"), std::string::npos) << "try " << i << "\n" << err;
        EXPECT_EQ(CountOf(err, Warning(run.reader->pid())), 1u) << "try " << i << "\n" << err;
    }
}

// The warning comes before a download or a read of the flash, once for each other program;
// a run that downloads nothing has no answers to lose and says nothing.
TEST(SharedPort, AnotherProgramThatHasThePortOpenIsNamedBeforeADownload)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, ProgramBytes(300)}}));
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        bool warned;
    };
    const Case cases[] = {
        {"download", {"--exit", "--wait=0.2", file}, true},
        {"read", {"--exit", "--wait=0.2", "--read=" + dir.at("backup.hex")}, true},
        {"terminal", {}, false},
    };
    for (const Case& c : cases)
    {
        PtyPair line;
        OtherReader reader(line.slavePath());
        OtherReader second(line.slavePath());
        ASSERT_GT(second.pid(), 0);
        std::vector<std::string> args = {"-b", "115200", "-p", line.slavePath()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult run = RunTarvik(args, Millis(5000));
        ASSERT_TRUE(run.exit.finished) << c.name;
        EXPECT_EQ(CountOf(run.err, Warning(reader.pid())), c.warned ? 1u : 0u) << c.name << "\n"
                                                                               << run.err;
        EXPECT_EQ(CountOf(run.err, Warning(second.pid())), c.warned ? 1u : 0u) << c.name;
        EXPECT_EQ(CountOf(run.err, "also has the port open"), c.warned ? 2u : 0u) << c.name;
    }
}

// On a pseudo-terminal whose other side stays open the exclusive hold outlives the program that
// took it, and every user but root would find the port in use ever after: a run gives it back on
// its way out, by its result or by a signal.
TEST(SharedPort, TheExclusiveHoldEndsWithTheRun)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex({{0, ProgramBytes(300)}}));
    auto held = [](const PtyPair& line)
    {
        int exclusive = 0;
        EXPECT_EQ(ioctl(line.slave(), TIOCGEXCL, &exclusive), 0);
        return exclusive != 0;
    };
    {
        PtyPair line;
        RunResult run = RunTarvik({"--exit", "--wait=0.2", "-p", line.slavePath(), file});
        EXPECT_TRUE(run.exit.exited && run.exit.code == 1) << run.out << run.err;
        EXPECT_FALSE(held(line));
    }
    {
        PtyPair line;
        TarvikProcess tarvik({"-p", line.slavePath()});
        ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started", Millis(5000))) << tarvik.err();
        EXPECT_TRUE(held(line));
        tarvik.signal(SIGTERM);
        ExitInfo exit = tarvik.wait(Millis(5000));
        EXPECT_EQ(exit.signal, SIGTERM);
        EXPECT_FALSE(held(line));
    }
}
