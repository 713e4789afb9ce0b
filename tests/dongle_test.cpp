// The I2C serial dongle in process: its requests as they reach a real pseudo-terminal, and its
// handling of replies while the main thread waits.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "BoardLog.h"
#include "DongleKeys.h"
#include "DongleTarget.h"
#include "I2C_SerialDongle.h"
#include "LineSend.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "Pty.h"
#include "SerialPort.h"
#include "SharedState.h"
#include "Terminal.h"

namespace
{

using Clock = std::chrono::steady_clock;
using Buffer = I2C_Adapter::Buffer;

// Goes on the wire shifted left by one with the direction in bit 0: 0x34 becomes 0x68 for a write
// and 0x69 for a read, as the expected frames show.
const uint8_t kSlave = 0x34;
// An SMBus reply's CRC also covers the request bytes, so checking a reply starts from their CRC
// instead of 0. For 0x68, 0xC0, 0x69 the CRC-8 runs 0x1F, 0x13, 0x61. A change of slave or command
// needs a new value here.
const uint8_t kReadPartialCrc = 0x61; // Read of 0x34, command 0xC0

// PKT_PacketReceived is a plain function pointer, so DeliverToDongle finds the fixture's dongle
// through this. It is set only between SetUp and TearDown; a LineReader must be gone by then, as
// its thread delivers through it.
I2C_SerialDongle* gDongleUnderTest = nullptr;

void SendViaPort(uint8_t ch, void* /*userData*/)
{
    gSerialPort.Write(&ch, 1);
}

void DeliverToDongle(PKT_Packet* packet, void* /*userData*/)
{
    gDongleUnderTest->PacketReceived(packet);
}

void IgnoreText(uint8_t /*ch*/, void* /*userData*/) {}

// The payload has to fit in the packet's data array and its length in a byte. The zeroed packet
// matters for short payloads: with {0x06} alone, the dongle's message reports the count byte after
// it as 0.
PKT_Packet PacketOf(const Bytes& payload)
{
    PKT_Packet packet{};
    packet.len = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), packet.data);
    return packet;
}

// Takes `a` by value, so the caller's vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Distinct values make a shifted or truncated copy visible: Counting(50) runs from 0x20 to 0x51,
// and its first 34 bytes end at 0x41.
Bytes Counting(size_t count)
{
    Bytes bytes;
    for (size_t i = 0; i < count; ++i)
    {
        bytes.push_back(static_cast<uint8_t>(0x20 + i));
    }
    return bytes;
}

std::string Hex2(uint8_t value)
{
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// `found` is the CRC the packet carried and `expecting` the one the dongle worked out; swapping
// them gives a message that the tests also look for in its own right.
std::string CrcFailure(uint8_t found, uint8_t expecting)
{
    return "ERROR: I2C_SerialDongle::PacketReceived CRC failure. Found " + Hex2(found) +
           ", expecting " + Hex2(expecting) + "\n";
}

// Copies each payload, so a test can compare it after the packet is gone. The calls come on
// whichever thread delivers the packet: join the responder before reading `calls`.
class RecordingCallback : public I2C_Adapter::Callback
{
  public:
    void PacketReceived(const Buffer* packet) override
    {
        calls.push_back(Bytes(packet->data, packet->data + packet->dataLen));
    }
    std::vector<Bytes> calls;
};

// The host's end of the line: the dongle sends through gSerialPort on the slave side of a
// pseudo-terminal; the test holds the master.
class DongleTest : public SharedStateTest
{
  protected:
    // Requests leave through SendViaPort and the slave side of the pty; replies come back either
    // through PKT_PacketReceived or by a direct call from a responder thread. The capture starts
    // last, which keeps messages from opening the port out of the text that the tests search and
    // count.
    void SetUp() override
    {
        LogInit(stdout);
        ASSERT_TRUE(gSerialPort.Open(m_pty.slavePath().c_str(), nullptr));
        PKT_SendChar = SendViaPort;
        PKT_TextChar = IgnoreText;
        PKT_PacketReceived = DeliverToDongle;
        gDongleUnderTest = &m_dongle;
        testing::internal::CaptureStdout();
    }

    // Ends the capture even if the test did not ask for the output, because googletest allows just
    // one stdout capture at a time and the next test starts its own.
    void TearDown() override
    {
        Output();
        gDongleUnderTest = nullptr;
        SharedStateTest::TearDown();
    }

    // Everything printed and logged so far (the capture is ended by the first call).
    std::string Output()
    {
        // A capture can be fetched only once, so the text is kept for later calls. What is printed
        // after the first call is not in it.
        if (!m_outputTaken)
        {
            m_output = testing::internal::GetCapturedStdout();
            m_outputTaken = true;
        }
        return m_output;
    }

    // Once the request of `requestLen` bytes has reached the line, hands each packet to the
    // dongle as the reader thread would.
    std::thread RespondAfterRequest(size_t requestLen, std::vector<Bytes> replies)
    {
        // A separate thread is needed because the dongle's request blocks the caller until its
        // reply comes. Waiting for the whole frame keeps a reply from overtaking its request: 5
        // bytes for the address query, 8 for a read. The replies are captured by value, as the
        // caller's vector may be a temporary. The caller must join the thread before the fixture
        // goes.
        return std::thread(
            [this, requestLen, replies]
            {
                m_request = m_pty.readExactly(requestLen, Millis(2000));
                for (const Bytes& reply : replies)
                {
                    PKT_Packet packet = PacketOf(reply);
                    m_dongle.PacketReceived(&packet);
                }
            });
    }

    PtyPair m_pty;
    I2C_SerialDongle m_dongle;
    Bytes m_request;

  private:
    bool m_outputTaken = false;
    std::string m_output;
};

// Feeds what arrives on the slave side to the framing receiver, as the reader thread does.
class LineReader
{
  public:
    explicit LineReader(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
    ~LineReader()
    {
        // The loop sees the flag after at most one poll timeout, or once the bytes at hand are
        // processed.
        m_stop = true;
        m_thread.join();
    }

  private:
    void Run()
    {
        while (!m_stop)
        {
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0)
            {
                continue;
            }
            uint8_t buf[256];
            ssize_t n = read(m_fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i)
            {
                PKT_ProcessChar(&m_receiver, buf[i], nullptr);
            }
        }
    }

    int m_fd;
    PKT_Receiver m_receiver;
    std::atomic<bool> m_stop{false};
    // Must stay the last member: members are initialised in order of declaration, and Run uses
    // m_fd and m_stop as soon as the thread starts.
    std::thread m_thread;
};

// Takes the full path in both directions: the target answers on the master side, and LineReader
// turns its bytes into packets for the dongle. RespondAfterRequest is not used here, as it would
// compete with the target for the bytes on the master.
TEST_F(DongleTest, RequestsOnTheWireAndTheirAnswers)
{
    DongleTarget target(m_pty.master());
    target.setAddress(0x51);
    target.setReadData(BytesOf("AB"));
    target.setCallData(BytesOf("back"));
    LineReader reader(m_pty.slave());

    Bytes data50 = Counting(50);
    Bytes data34(data50.begin(), data50.begin() + 34);
    // The count byte covers the sender and the data, hence 35 for 34 data bytes. With type,
    // address, command and CRC the payload comes to 40 bytes.
    Bytes writePayload34 = Concat({0x07, 0x68, 0xC1, 35, 0x51}, data34);
    // The CRC is worked out over the payload before it is appended itself.
    writePayload34.push_back(RequestCrc(writePayload34));
    // The explicit length of 10 takes in the terminating NUL after the nine characters, so a zero
    // byte inside the data is tested too.
    Bytes text = BytesOf(std::string("-c-112-c-", 10));
    Bytes callPayload = Concat({0x08, 0x68, 0xC2, 11, 0x51}, text);
    // A call request ends with the slave's read address, (0x34 << 1) | 1, where a write has its
    // CRC.
    callPayload.push_back(0x69);
    Bytes callPayload34 = Concat({0x08, 0x68, 0xC2, 35, 0x51}, data34);
    callPayload34.push_back(0x69);

    uint8_t addr = 0;
    uint8_t readBytes[40] = {};
    Buffer readBuf = {0, readBytes};
    uint8_t callBytes[40] = {};
    Buffer callBuf = {0, callBytes};
    Buffer write34 = {34, data50.data()};
    Buffer write50 = {50, data50.data()};
    Buffer callText = {10, text.data()};

    struct Case
    {
        const char* name;
        std::function<bool()> run;
        Bytes frame;
        const char* error;
    };
    // In order: the address query supplies the sender byte of the later writes and calls.
    std::vector<Case> cases = {
        {"address query",
         [&] { return m_dongle.GetI2CAddress(&addr); },
         {0x83, 0x01, 0x01, 0x12, 0x82},
         nullptr},
        {"read",
         [&] { return m_dongle.Read(kSlave, 0xC0, &readBuf, 40); },
         {0x83, 0x04, 0x05, 0x68, 0xC0, 0x69, 0xA0, 0x82},
         nullptr},
        {"write of 34", [&] { return m_dongle.Write(kSlave, 0xC1, &write34); },
         FramePacket(writePayload34), nullptr},
        {"write of 50", [&] { return m_dongle.Write(kSlave, 0xC1, &write50); },
         FramePacket(writePayload34),
         "ERROR: I2C_SerialDongle::Write len (50) is too big for packet (34)\n"},
        {"call", [&] { return m_dongle.Call(kSlave, 0xC2, &callText, &callBuf, 40); },
         FramePacket(callPayload), nullptr},
        {"call of 50", [&] { return m_dongle.Call(kSlave, 0xC2, &write50, &callBuf, 40); },
         FramePacket(callPayload34),
         "ERROR: I2C_SerialDongle::Call len (50) is too big for packet (34)\n"},
    };

    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(cases[i].run());
        // A write returns without waiting for an answer, so its frame may still be on its way.
        // Stopping here on failure also keeps frames()[i] within range.
        ASSERT_TRUE(target.waitForFrames(i + 1, Millis(2000)));
        EXPECT_EQ(HexString(target.frames()[i]), HexString(cases[i].frame));
    }

    EXPECT_EQ(addr, 0x51);
    EXPECT_EQ(std::string(readBytes, readBytes + readBuf.dataLen), "AB");
    EXPECT_EQ(std::string(callBytes, callBytes + callBuf.dataLen), "back");
    EXPECT_EQ(target.writes().size(), 2u);

    std::string out = Output();
    for (const Case& c : cases)
    {
        if (c.error != nullptr)
        {
            EXPECT_NE(out.find(c.error), std::string::npos) << c.error << "in:\n" << out;
        }
    }
    // The log has this line just ahead of a wait's error, so its absence shows that no wait failed
    // or timed out.
    EXPECT_EQ(out.find("Finished waiting"), std::string::npos);
}

TEST_F(DongleTest, AcceptedReadRepliesFillTheCallersBuffer)
{
    struct Case
    {
        const char* name;
        unsigned maxLen;
        Bytes reply;
        Bytes expected;
        uint8_t sender;
        const char* error;
    };
    const Case cases[] = {
        {"two data bytes",
         40,
         DongleReply(0x06, kSlave, {0x41, 0x42}, kReadPartialCrc),
         {0x41, 0x42},
         kSlave,
         nullptr},
        {"more than the caller's maximum",
         3,
         DongleReply(0x06, kSlave, {1, 2, 3, 4, 5}, kReadPartialCrc),
         {1, 2, 3},
         kSlave,
         "ERROR: I2C_SerialDongle::PacketReceived packet buffer too small. maxLen = 3, received "
         "5\n"},
        {"count 1: sender only",
         40,
         DongleReply(0x06, kSlave, {}, kReadPartialCrc),
         {},
         kSlave,
         nullptr},
        // Type, count and CRC: the byte after the count is the CRC, not a sender.
        {"count 0: not even a sender",
         40,
         {0x06, 0x00, SmbusCrc({0x00}, kReadPartialCrc)},
         {},
         0,
         "ERROR: I2C_SerialDongle::PacketReceived packet len too small (0). Needs to be at least "
         "1 to store address of sender\n"},
    };

    std::vector<std::string> problems;
    for (const Case& c : cases)
    {
        uint8_t bytes[41];
        memset(bytes, 0xEE, sizeof bytes);
        Buffer buf = {0, bytes};
        std::thread responder = RespondAfterRequest(8, {c.reply});
        bool ok = m_dongle.Read(kSlave, 0xC0, &buf, c.maxLen);
        responder.join();

        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(HexString(Bytes(bytes, bytes + buf.dataLen)), HexString(c.expected)) << c.name;
        EXPECT_EQ(bytes[c.expected.size()], 0xEE) << c.name << ": wrote past the data";
        EXPECT_EQ(m_dongle.ReplySender(), c.sender) << c.name;
        if (c.error != nullptr)
        {
            problems.push_back(c.error);
        }
    }

    std::string out = Output();
    for (const std::string& problem : problems)
    {
        EXPECT_NE(out.find(problem), std::string::npos) << problem;
    }
    size_t errors = 0;
    for (size_t at = out.find("ERROR: "); at != std::string::npos; at = out.find("ERROR: ", at + 1))
    {
        ++errors;
    }
    EXPECT_EQ(errors, problems.size()) << out;
    EXPECT_EQ(out.find("Finished waiting"), std::string::npos);
}

// The query sends no I2C bytes, so its reply's CRC starts from 0. A reply without an address still
// returns true and leaves the variable alone, so a caller can tell only by presetting it, here to
// 0x77.
TEST_F(DongleTest, AddressReplyCount)
{
    struct Case
    {
        const char* name;
        Bytes reply;
        uint8_t expected;
    };
    const Case cases[] = {
        {"count 2: the byte after the sender", DongleReply(0x02, 0x51, {0x44}, 0), 0x44},
        {"count 1: no address, variable kept", DongleReply(0x02, 0x51, {}, 0), 0x77},
    };
    for (const Case& c : cases)
    {
        uint8_t addr = 0x77;
        std::thread responder = RespondAfterRequest(5, {c.reply});
        EXPECT_TRUE(m_dongle.GetI2CAddress(&addr)) << c.name;
        responder.join();
        EXPECT_EQ(addr, c.expected) << c.name;
    }
}

// All the odd packets arrive during a single Read, with the genuine reply last. If any of them
// ended the wait, the buffer would not hold "OK".
TEST_F(DongleTest, PacketsThatAreNotTheReplyLeaveTheReadPending)
{
    RecordingCallback callback;
    m_dongle.SetCallback(&callback);

    Bytes fromZero = DongleReply(0x06, kSlave, {0x41, 0x42}, 0);
    Bytes good = DongleReply(0x06, kSlave, {0x41, 0x42}, kReadPartialCrc);
    struct Case
    {
        const char* name;
        Bytes packet;
        std::string error; // empty: handed to the callback without a message
    };
    // The expected length in the messages is the packet's length less type, count and CRC: 7 - 3 =
    // 4 for the fourth case, 1 - 3 = -2 for the fifth.
    const std::vector<Case> cases = {
        {"another reply type", DongleReply(0x09, kSlave, {0x58}, 0), ""},
        {"type 0", DongleReply(0x00, kSlave, {0x58}, 0), ""},
        {"reply CRC from 0", fromZero, CrcFailure(fromZero.back(), good.back())},
        {"count 5 in 7 bytes",
         {0x06, 5, kSlave, 1, 2, 3, 4},
         "ERROR: I2C_SerialDongle::PacketReceived Inconsistent packet length. Serial packetLen = "
         "7, i2c packetLen = 5 (expecting 4)\n"},
        {"type byte only",
         {0x06},
         "ERROR: I2C_SerialDongle::PacketReceived Inconsistent packet length. Serial packetLen = "
         "1, i2c packetLen = 0 (expecting -2)\n"},
        {"empty", {}, "ERROR: I2C_SerialDongle::PacketReceived: empty packet\n"},
    };

    std::vector<Bytes> replies;
    for (const Case& c : cases)
    {
        replies.push_back(c.packet);
    }
    replies.push_back(DongleReply(0x06, kSlave, BytesOf("OK"), kReadPartialCrc));

    uint8_t bytes[40] = {};
    Buffer buf = {0, bytes};
    std::thread responder = RespondAfterRequest(8, replies);
    EXPECT_TRUE(m_dongle.Read(kSlave, 0xC0, &buf, 40));
    responder.join();
    EXPECT_EQ(std::string(bytes, bytes + buf.dataLen), "OK");

    // Only verified packets of another type reach the callback, each with its own payload.
    ASSERT_EQ(callback.calls.size(), 2u);
    EXPECT_EQ(callback.calls[0], cases[0].packet);
    EXPECT_EQ(callback.calls[1], cases[1].packet);

    // Once the read is over, a packet that comes unasked still reaches the callback whole, and
    // the buffer of the finished read is left alone.
    Bytes unsolicitedBytes = DongleReply(0x06, kSlave, {0x41}, 0);
    PKT_Packet unsolicited = PacketOf(unsolicitedBytes);
    m_dongle.PacketReceived(&unsolicited);
    ASSERT_EQ(callback.calls.size(), 3u);
    EXPECT_EQ(callback.calls[2], unsolicitedBytes);
    EXPECT_EQ(std::string(bytes, bytes + buf.dataLen), "OK");

    std::string out = Output();
    for (const Case& c : cases)
    {
        if (!c.error.empty())
        {
            EXPECT_NE(out.find(c.error), std::string::npos) << c.name;
        }
    }
}

// The only reply during the first read has a bad CRC, so it must neither complete the read nor end
// the wait early. The second read has the same slave and command, and therefore the same seed: the
// late reply would pass as its answer if it were kept.
TEST_F(DongleTest, TimeoutThenLateReplyThenNextRequest)
{
    Bytes fromZero = DongleReply(0x06, kSlave, {0x41, 0x42}, 0);
    Bytes late = DongleReply(0x06, kSlave, {0x41, 0x42}, kReadPartialCrc);

    uint8_t oldBytes[40];
    memset(oldBytes, 0xEE, sizeof oldBytes);
    Buffer oldBuf = {0, oldBytes};
    std::thread responder = RespondAfterRequest(8, {fromZero});
    auto start = Clock::now();
    bool ok = m_dongle.Read(kSlave, 0xC0, &oldBuf, 40);
    auto waited = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    responder.join();
    EXPECT_FALSE(ok);
    // The bounds allow for a wait of about two seconds, with more slack above for a busy machine.
    EXPECT_GE(waited, 1900);
    EXPECT_LE(waited, 3200);

    // The reply for the abandoned read arrives after all: it must not reach the old buffer,
    // nor count for the next read.
    PKT_Packet latePacket = PacketOf(late);
    m_dongle.PacketReceived(&latePacket);
    EXPECT_EQ(oldBuf.dataLen, 0);
    EXPECT_EQ(oldBytes[0], 0xEE);

    uint8_t newBytes[40] = {};
    Buffer newBuf = {0, newBytes};
    // The earlier thread has been joined; assigning to one that is still joinable would end the
    // program.
    responder = RespondAfterRequest(8, {DongleReply(0x06, kSlave, BytesOf("NEW"), 0x61)});
    EXPECT_TRUE(m_dongle.Read(kSlave, 0xC0, &newBuf, 40));
    responder.join();
    EXPECT_EQ(std::string(newBytes, newBytes + newBuf.dataLen), "NEW");
    EXPECT_EQ(oldBytes[0], 0xEE);

    std::string out = Output();
    std::string ending = "Finished waiting\nERROR: I2C_Dongle::WaitForResponse timeout waiting "
                         "for response\n";
    // Splits the log at the timeout: the first CRC failure must come before this point and the
    // late reply's after it.
    size_t endingAt = out.find(ending);
    ASSERT_NE(endingAt, std::string::npos) << out;
    // The reply during the wait failed its CRC; it may be checked before or after the wait
    // was announced, as it comes from another thread.
    EXPECT_LT(out.find(CrcFailure(fromZero.back(), late.back())), endingAt) << out;
    // A missing message fails here too, since npos is larger than any position.
    EXPECT_LT(out.find("About to wait\n"), endingAt) << out;
    // Checked against the seed of an idle record, the late reply fails its CRC.
    EXPECT_NE(out.find(CrcFailure(late.back(), fromZero.back()), endingAt), std::string::npos)
        << out;
}

// The program's own glue between the keys, the dongle and the line, with the dongle on the
// other side of a pseudo-terminal. A download can begin between a key's check of the line and
// the moment its request is framed; the glue then drops the request. The hook below makes that
// happen on demand: armed, it begins the hold at the first byte of the next request framed.
PKT_SendCharFuncPtr gGlueSendChar = nullptr;
bool gDownloadBeginsAtNextRequest = false;
LineSend* gLineOfTheDownload = nullptr;

void DownloadBeginsAsTheRequestIsFramed(uint8_t ch, void* userData)
{
    if (gDownloadBeginsAtNextRequest)
    {
        gDownloadBeginsAtNextRequest = false;
        gLineOfTheDownload->HoldKeys(true);
    }
    gGlueSendChar(ch, userData);
}

class DongleKeysTest : public SharedStateTest
{
  protected:
    void SetUp() override
    {
        LogInit(stdout);
        ASSERT_TRUE(gSerialPort.Open(m_pty.slavePath().c_str(), nullptr));
        InstallFramingGlue();
        gGlueSendChar = PKT_SendChar;
        PKT_SendChar = DownloadBeginsAsTheRequestIsFramed;
        gLineOfTheDownload = &m_line;
        gSerialDongle.SetPacketLine(&m_packetLine);
        testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        if (!m_outputTaken)
        {
            testing::internal::GetCapturedStdout();
        }
        gSerialDongle.SetPacketLine(nullptr);
        gLineOfTheDownload = nullptr;
        SharedStateTest::TearDown();
    }

    // The lines printed so far, less the framing's traces of what it sends and receives.
    std::string Output()
    {
        m_outputTaken = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::string lines;
        for (std::string line; std::getline(in, line);)
        {
            if (line.rfind("PKT: ", 0) != 0 && line.rfind("Sending ", 0) != 0)
            {
                lines += line + "\n";
            }
        }
        return lines;
    }

    // The key, with a download beginning as its request is framed; how long it took.
    Millis KeyRacingADownload(uint8_t key)
    {
        gDownloadBeginsAtNextRequest = true;
        auto start = Clock::now();
        EXPECT_TRUE(m_keys.Handle(key)) << key << ": the run must go on";
        auto took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        EXPECT_FALSE(gDownloadBeginsAtNextRequest) << key << ": sent no request";
        m_line.HoldKeys(false); // the download ends
        return took;
    }

    PtyPair m_pty;
    DongleTarget m_target{m_pty.master()};
    BoardLog m_log;
    LineSend m_line{gSerialPort, m_log};
    PacketLine m_packetLine{m_line};
    DongleKeys m_keys{m_line};

  private:
    bool m_outputTaken = false;
};

// A request dropped so never reached the dongle: its key must not wait for the reply nor take
// the silence for a missing dongle, and the next press of the key works.
TEST_F(DongleKeysTest, ARequestDroppedAsADownloadBeginsEndsTheKeyAtOnce)
{
    ASSERT_EQ(gSerialDongle.Address(), 0) << "the address is asked for by this test only";
    m_target.setAddress(0x51);
    m_target.setReadData(BytesOf("AB"));
    m_target.setCallData(BytesOf("back"));
    LineReader reader(m_pty.slave());

    // The address query that precedes the first key's work, then a read and a call once the
    // address is known. A key other than the dongle's goes to the target after the download.
    const Millis limit(500); // a wait for the reply would take two to three seconds
    EXPECT_LT(KeyRacingADownload('x'), limit);
    ASSERT_TRUE(m_target.waitForText(1, Millis(2000)));
    EXPECT_LT(KeyRacingADownload('r'), limit);
    EXPECT_TRUE(m_target.frames().empty());
    EXPECT_EQ(gSerialDongle.Address(), 0);

    EXPECT_TRUE(m_keys.Handle('r'));
    EXPECT_EQ(gSerialDongle.Address(), 0x51);
    EXPECT_LT(KeyRacingADownload('c'), limit);
    EXPECT_TRUE(m_keys.Handle('c'));

    std::vector<Bytes> frames = m_target.frames();
    ASSERT_EQ(frames.size(), 3u); // address, read, call
    EXPECT_EQ(HexString(frames[0]), "83 01 01 12 82");
    EXPECT_EQ(HexString(frames[1]), "83 04 05 68 C0 69 A0 82");
    EXPECT_EQ(HexString(m_target.text()), "78");

    const std::string note =
        "Dongle request not sent: a download began; press the key again once it has ended\n";
    // The address is asked for (and waited for) before the read's own line; the call that was
    // not sent still took its number from the counter.
    EXPECT_EQ(Output(), note + note + "About to wait\nRead\nAbout to wait\nRead: 'AB'\nCall\n" +
                            note + "Call\nAbout to wait\nCall: Wrote: '-c-112-c-', read 'back'\n");
}

} // namespace
