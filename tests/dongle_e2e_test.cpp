// The built program with --dongle against the scripted dongle: the address query at the first
// key, the read, write and call keys, and what happens when the dongle is missing or late.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <memory>
#include <string>

#include "DongleTarget.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "Stk500Target.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(5000);

Bytes WithZero(const std::string& text)
{
    Bytes bytes = BytesOf(text);
    bytes.push_back(0);
    return bytes;
}

Bytes Payload(const Bytes& frame)
{
    return Bytes(frame.begin() + 2, frame.end() - 2);
}

Bytes Concat(Bytes a, const Bytes& b)
{
    for (uint8_t byte : b)
    {
        a.push_back(byte);
    }
    return a;
}

// The program on the slave side of a serial pseudo-terminal, the scripted dongle on the master.
struct DongleSession
{
    explicit DongleSession(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--dongle", "-p", line.slavePath()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<TarvikProcess>(args);
        EXPECT_TRUE(process->waitForOutput("ReaderThread started\n", kWait)) << process->out();
    }

    PtyPair line;
    DongleTarget dongle{line.master()};
    std::unique_ptr<TarvikProcess> process;
};

TEST(DongleE2E, ReadWriteAndCallKeys)
{
    DongleSession s({"-v"});
    s.dongle.setAddress(0x51);
    s.dongle.setReadData(BytesOf("hello"));
    s.dongle.setCallData(BytesOf("back"));
    TarvikProcess& p = *s.process;

    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Read: 'hello'\n", kWait)) << p.out();
    std::string out = p.out();
    size_t addressAt = out.find("Serial Dongle i2c Address: 0x51\n");
    ASSERT_NE(addressAt, std::string::npos) << out;
    EXPECT_LT(addressAt, out.find("Read\n"));
    EXPECT_NE(out.find("About to wait\n", out.find("Read\n")), std::string::npos) << out;

    p.typeKeys("w");
    ASSERT_TRUE(s.dongle.waitForFrames(3, kWait));
    p.typeKeys("c");
    ASSERT_TRUE(p.waitForOutput("Call: Wrote: '-c-112-c-', read 'back'\n", kWait)) << p.out();
    p.typeKeys("x");
    ASSERT_TRUE(s.dongle.waitForText(1, kWait));

    std::vector<Bytes> frames = s.dongle.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(HexString(frames[0]), "83 01 01 12 82");
    EXPECT_EQ(HexString(frames[1]), "83 04 05 68 C0 69 A0 82");
    Bytes write = Concat({0x07, 0x68, 0xC1, 11, 0x51}, WithZero("-w-111-w-"));
    write.push_back(RequestCrc(write));
    EXPECT_EQ(HexString(Payload(frames[2])), HexString(write));
    Bytes call = Concat({0x08, 0x68, 0xC2, 11, 0x51}, WithZero("-c-112-c-"));
    call.push_back(0x69);
    EXPECT_EQ(HexString(Payload(frames[3])), HexString(call));
    EXPECT_EQ(HexString(s.dongle.text()), "78");

    out = p.out();
    // The write key shows its text before the request goes out (the framing traces every send).
    size_t wroteAt = out.find("Write\nCall: Wrote: '-w-111-w-'\n");
    ASSERT_NE(wroteAt, std::string::npos) << out;
    size_t sentAt = out.find("Sending 83 10 07 68 c1 0b 51 ");
    ASSERT_NE(sentAt, std::string::npos) << out;
    EXPECT_LT(wroteAt, sentAt);
    EXPECT_EQ(out.find("Finished waiting"), std::string::npos) << out;
    EXPECT_EQ(Occurrences(out, "Serial Dongle i2c Address"), 1u);
}

// With -d every byte of a request is traced twice, as it is framed and as it goes out; the
// request still goes out once.
TEST(DongleE2E, DebugTracesEachRequestByteTwice)
{
    DongleSession s({"-d"});
    s.dongle.setAddress(0x51);
    s.dongle.setReadData(BytesOf("hi"));
    TarvikProcess& p = *s.process;

    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Read: 'hi'\n", kWait)) << p.out();
    // Two requests, the address and the read (83 01 01 12 82, 83 04 05 68 c0 69 a0 82).
    EXPECT_EQ(Occurrences(p.out(), "Sending: 0x83\n"), 4u) << p.out();
    EXPECT_EQ(Occurrences(p.out(), "Sending: 0x01\n"), 4u) << p.out();
    EXPECT_EQ(Occurrences(p.out(), "Sending: 0xc0\n"), 2u) << p.out();
    EXPECT_EQ(Occurrences(p.out(), "Sending: 0x82\n"), 4u) << p.out();
    EXPECT_EQ(s.dongle.frames().size(), 2u);
}

TEST(DongleE2E, AddressZeroIsAskedForAtEveryKey)
{
    DongleSession s;
    s.dongle.setAddress(0);
    TarvikProcess& p = *s.process;

    p.typeKeys("a");
    ASSERT_TRUE(s.dongle.waitForText(1, kWait));
    p.typeKeys("b");
    ASSERT_TRUE(s.dongle.waitForText(2, kWait));

    EXPECT_EQ(s.dongle.frames().size(), 2u);
    EXPECT_EQ(HexString(s.dongle.text()), "61 62");
    EXPECT_EQ(p.out().find("Serial Dongle i2c Address"), std::string::npos);
}

TEST(DongleE2E, NoDongleEndsTheProgramAfterTheWait)
{
    DongleSession s;
    s.dongle.setMode(DongleTarget::Mode::Silent);
    TarvikProcess& p = *s.process;

    auto start = Clock::now();
    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Unable to retrieve serial dongle i2c address\n", Millis(6000)))
        << p.out();
    auto waited = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    ExitInfo exit = p.wait(kWait);

    EXPECT_GE(waited, 1900);
    EXPECT_LE(waited, 3500);
    ASSERT_TRUE(exit.finished);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    EXPECT_NE(p.out().find("About to wait\nFinished waiting\n"
                           "ERROR: I2C_Dongle::WaitForResponse timeout waiting for response\n"
                           "ERROR: Unable to retrieve serial dongle i2c address\n"),
              std::string::npos)
        << p.out();
    // The key that found no dongle is not handled.
    EXPECT_EQ(p.out().find("Read\n"), std::string::npos);
    EXPECT_TRUE(s.dongle.text().empty());
    EXPECT_EQ(s.dongle.frames().size(), 1u);
}

TEST(DongleE2E, LateReplyDoesNotAnswerTheNextRead)
{
    DongleSession s;
    s.dongle.setAddress(0x51);
    TarvikProcess& p = *s.process;
    p.typeKeys("x");
    ASSERT_TRUE(s.dongle.waitForText(1, kWait));

    s.dongle.setMode(DongleTarget::Mode::Late);
    s.dongle.setReadData(BytesOf("old"));
    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Read: ''\n", kWait)) << p.out();
    ASSERT_TRUE(s.dongle.waitForReplies(2, kWait));
    // The late reply is decoded against an idle record and dropped.
    ASSERT_TRUE(p.waitForOutput("PacketReceived CRC failure", kWait)) << p.out();

    s.dongle.setMode(DongleTarget::Mode::Answer);
    s.dongle.setReadData(BytesOf("new"));
    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Read: 'new'\n", kWait)) << p.out();
    EXPECT_EQ(p.out().find("Read: 'old'"), std::string::npos) << p.out();
}

} // namespace

namespace
{

// While a download runs the bootloader has the line: the dongle keys are refused with a line
// that says so, and no request (not even the address query) goes out into the download.
TEST(DongleE2E, TestKeysAreRefusedDuringADownload)
{
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(300)));
    PtyPair line;
    Stk500Target target(line.master());
    target.setSilentFrom(8); // the download stops at its first page write, under way
    TarvikProcess p({"--dongle", "-p", line.slavePath(), "-b", "115200", file});
    ASSERT_TRUE(p.waitForOutput("ReaderThread started\n", kWait)) << p.out();
    target.announce();
    ASSERT_TRUE(target.waitForCommands(8, kWait));

    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("Key 'r' refused: a download is under way", kWait)) << p.out();
    p.typeKeys("x");
    EXPECT_FALSE(target.waitForWireBytes(target.wire().size() + 1, Millis(300)));
    EXPECT_EQ(p.out().find("About to wait"), std::string::npos) << p.out();
    EXPECT_EQ(HexString(target.strayBytes()), "");
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait(kWait).finished);
}

// A stop and a continue (Ctrl-Z, then fg) while a key waits for the dongle's reply interrupt
// the wait, not the request: it goes on to its deadline.
TEST(DongleE2E, AStopAndContinueDoNotCutTheWaitShort)
{
    DongleSession s;
    s.dongle.setMode(DongleTarget::Mode::Silent);
    TarvikProcess& p = *s.process;
    auto start = Clock::now();
    p.typeKeys("r");
    ASSERT_TRUE(p.waitForOutput("About to wait\n", kWait)) << p.out();
    std::this_thread::sleep_for(Millis(300));
    p.signal(SIGSTOP);
    std::this_thread::sleep_for(Millis(100));
    p.signal(SIGCONT);
    ASSERT_TRUE(p.waitForOutput("timeout waiting for response\n", Millis(6000))) << p.out();
    EXPECT_GE(Clock::now() - start, Millis(1900));
    EXPECT_EQ(p.out().find("error waiting for semaphore"), std::string::npos) << p.out();
}

} // namespace
