// The built program downloading an Intel HEX file into a scripted STK500 bootloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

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

// The board's power-on announcement, sent while the port was closed, reaches the host a moment
// after the open (an adapter hands over what it held): it is not the announcement of a reset
// that comes after the run began, and the download waits for that one.
TEST(Stk500Download, AnAnnouncementSentBeforeTheOpenIsNotTakenForOne)
{
    Bytes program = Program(300);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    PtyPair line;
    // Told when the program opens the line, as an adapter's driver starts to read.
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, line.slavePath().c_str(), IN_OPEN), 0);
    TarvikProcess tarvik({"-p", line.slavePath(), "-b", "115200", file});
    pollfd opened = {watch, POLLIN, 0};
    ASSERT_EQ(poll(&opened, 1, int(kWait.count())), 1);
    close(watch);
    std::this_thread::sleep_for(Millis(5));
    line.write(Bytes{0x00});
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started\n", kWait)) << tarvik.out();
    Stk500Target target(line.master());
    EXPECT_FALSE(tarvik.waitForOutput("Bootloader detected", Millis(200))) << tarvik.out();
    target.announce();
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", kWait)) << tarvik.out();
    EXPECT_EQ(tarvik.out().find("ERROR"), std::string::npos) << tarvik.out();
    EXPECT_EQ(target.flash(0, program.size()), program);
    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(kWait).finished);
}

// Keys typed while the pages go out wait until the download has ended, then go out in the order
// typed: a stock bootloader takes any byte between its commands for a command it does not know
// and ends the download. The debug traces make the gaps between commands wide, as a slow
// console does.
TEST(Stk500Download, KeysTypedDuringTheDownloadWaitForItsEnd)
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
    std::string typed;
    while (!target.waitForRestart(Millis(0)) && target.commandCount() < 40 &&
           std::chrono::steady_clock::now() < typingEnds)
    {
        // Letters that start no STK500 command, so that the target can tell them afterwards.
        std::string keys = std::string("k") + "mnoxyz"[typed.size() % 6];
        tarvik.typeKeys(keys);
        typed += keys;
    }
    ASSERT_TRUE(tarvik.waitForOutput("Starting...\n\n", Millis(20000))) << tarvik.err();

    EXPECT_EQ(tarvik.out().find("ERROR"), std::string::npos);
    EXPECT_EQ(target.flash(0, program.size()), program);
    EXPECT_EQ(HexString(target.strayBytesDuringDownload()), "")
        << "a key reached the bootloader during the download";
    // Every key, in the order typed, once the download has ended.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (target.strayBytes().size() < typed.size() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(Millis(5));
    }
    Bytes stray = target.strayBytes();
    EXPECT_EQ(std::string(stray.begin(), stray.end()), typed);
    for (const auto& command : target.commands())
    {
        EXPECT_EQ(command.bytes.back(), 0x20) << "a command was cut by a key";
    }

    tarvik.signal(SIGTERM);
    EXPECT_TRUE(tarvik.wait(kWait).finished);
}

} // namespace
