// The built program downloading an Intel HEX file into a scripted STK500 bootloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"

namespace
{

const Millis kWait(5000);

Bytes Program(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    }
    return bytes;
}

TEST(Stk500Download, ProgramsAndVerifiesTheFileThenIsATerminalAgain)
{
    Bytes program = Program(300);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    Stk500Target target(line.master());

    TarvikProcess tarvik({"-p", line.slavePath(), "-b", "115200", file});
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait)) << tarvik.out();
    target.send({'b', 'o', 'o', 't'});
    ASSERT_TRUE(tarvik.waitForOutput(Green("boot"), kWait)) << tarvik.out();
    target.announce();
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", kWait)) << tarvik.out();

    std::string out = tarvik.out();
    EXPECT_NE(out.find("Bootloader detected\n"
                       "Found: ATMega168\n"
                       "\nProgramming - ###"
                       "\n  Verifying - ###"
                       "\n\n"
                       "Starting...\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(target.flash(0, program.size()), program);
    EXPECT_EQ(target.flash(program.size(), 84), Bytes(84, 0xFF));
    EXPECT_FALSE(target.inProgrammingMode());

    // The download is over: text is shown again and a further announcement goes unanswered.
    size_t wireBytes = target.wire().size();
    target.send({'o', 'k', 0x00});
    EXPECT_TRUE(tarvik.waitForOutput(Green("ok"), kWait)) << tarvik.out();
    EXPECT_FALSE(target.waitForWireBytes(wireBytes + 1, Millis(200)));

    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(kWait).finished);
}

// Keys typed while the pages go out reach the target between commands, never inside one: a
// key inside a page write would shift the page's data and its closing byte. The debug traces
// make the gaps between the writes of one page wide, as a slow console does.
TEST(Stk500Download, KeysTypedDuringTheDownloadGoOutBetweenCommands)
{
    Bytes program = Program(4096);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    Stk500Target target(line.master());

    TarvikProcess tarvik({"-d", "-p", line.slavePath(), "-b", "115200", file});
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait)) << tarvik.out();
    target.announce();
    ASSERT_TRUE(target.waitForCommands(8, kWait));
    auto typingEnds = std::chrono::steady_clock::now() + kWait;
    while (!target.waitForRestart(Millis(0)) && target.commandCount() < 40 &&
           std::chrono::steady_clock::now() < typingEnds)
    {
        tarvik.typeKeys("kkkk");
    }
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", Millis(20000))) << tarvik.err();

    EXPECT_EQ(tarvik.out().find("ERROR"), std::string::npos);
    EXPECT_EQ(target.flash(0, program.size()), program);
    Bytes stray = target.strayBytes();
    EXPECT_FALSE(stray.empty()) << "no key went out during the download";
    EXPECT_EQ(std::count(stray.begin(), stray.end(), 'k'), static_cast<long>(stray.size()));
    for (const auto& command : target.commands())
    {
        EXPECT_EQ(command.bytes.back(), 0x20) << "a command was cut by a key";
    }

    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(kWait).finished);
}

} // namespace
