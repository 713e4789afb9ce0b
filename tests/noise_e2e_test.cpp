// A noisy line: random bytes at full speed from the target's side, interleaved with a
// download, while keys are typed on the console. The program must neither crash nor claim a
// download that did not happen.
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

namespace
{

const Millis kWait(5000);

// Keys that a terminal would turn into signals or flow control stay out of the typing.
char PlainKey(std::mt19937& random)
{
    return static_cast<char>(' ' + random() % 95);
}

struct NoiseRun
{
    std::string out;
    ExitInfo exit;
    bool flashMatches;
    bool startedApplication;
};

NoiseRun DownloadThroughNoise(unsigned seed, Millis duration)
{
    Bytes program = ProgramBytes(700, static_cast<uint8_t>(seed));
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    Stk500Target target(line.master());
    TarvikProcess tarvik({"-p", line.slavePath(), "-b", "230400", file});
    EXPECT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait)) << tarvik.out();

    std::atomic<bool> stop{false};
    std::thread noise(
        [&]
        {
            std::mt19937 random(seed);
            while (!stop)
            {
                Bytes burst(1 + random() % 64);
                for (auto& byte : burst)
                {
                    byte = static_cast<uint8_t>(random());
                }
                target.send(burst);
            }
        });
    std::thread typing(
        [&]
        {
            std::mt19937 random(seed + 1);
            while (!stop)
            {
                tarvik.typeKeys(std::string(1, PlainKey(random)));
                std::this_thread::sleep_for(Millis(1));
            }
        });
    target.announce();
    std::this_thread::sleep_for(duration);
    stop = true;
    noise.join();
    typing.join();

    NoiseRun run;
    // Still running: the noise neither crashed it nor ended it.
    run.exit = tarvik.wait(Millis(0));
    run.out = tarvik.out();
    run.flashMatches = target.flash(0, program.size()) == program;
    run.startedApplication = run.out.find("Starting...\n\n") != std::string::npos;
    return run;
}

} // namespace

class NoisyLine : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(NoisyLine, NeitherCrashesNorReportsAnUnverifiedDownload)
{
    NoiseRun run = DownloadThroughNoise(GetParam(), Millis(700));
    EXPECT_FALSE(run.exit.finished)
        << "the program ended under noise: code " << run.exit.code << " signal " << run.exit.signal;
    // The engine met the noise: it either gave the line up with its error or finished.
    bool gaveUp = run.out.find("Switching to logging mode\n") != std::string::npos;
    EXPECT_TRUE(gaveUp || run.startedApplication) << run.out.substr(0, 2000);
    if (run.startedApplication)
    {
        EXPECT_TRUE(run.flashMatches) << "a download was reported that the flash does not hold";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoisyLine, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));
