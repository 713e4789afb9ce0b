/*
 * Checks the byte framing of the packet receiver and sender through the three hooks PKT_TextChar,
 * PKT_PacketReceived and PKT_SendChar. The fixture points the hooks at recorders that append to
 * globals, feeds bytes one by one into a receiver, and compares the records with what a stream
 * should give. Sender tests look at the recorded bytes, and the round trips feed those back into
 * the receiver. The captured log is compared too, so the wording and order of the trace messages
 * are part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OutputCapture.h"
#include "PKT_Packet.h"
#include "SharedState.h"

namespace
{

using Bytes = std::vector<uint8_t>;

struct Received
{
    uint8_t len;
    uint8_t crc;
    Bytes data;
    void* userData;
};

// The hooks are plain function pointers, so the recorders have no fixture to write to. These
// globals outlive a test and must be cleared before the next one.
std::vector<Received> gPackets;
Bytes gText;
Bytes gSent;
std::vector<void*> gSentUserData;

void RecordText(uint8_t ch, void*)
{
    gText.push_back(ch);
}

// Copies the len payload bytes during the call, so the record doesn't depend on the packet
// afterwards.
void RecordPacket(PKT_Packet* packet, void* userData)
{
    gPackets.push_back(
        {packet->len, packet->crc, Bytes(packet->data, packet->data + packet->len), userData});
}

void RecordSent(uint8_t ch, void* userData)
{
    gSent.push_back(ch);
    gSentUserData.push_back(userData);
}

class Framing : public SharedStateTest
{
  protected:
    // Installs the hooks anew for each test, which matters because one test sets them to null.
    void SetUp() override
    {
        PKT_TextChar = RecordText;
        PKT_PacketReceived = RecordPacket;
        PKT_SendChar = RecordSent;
        gPackets.clear();
        gText.clear();
        gSent.clear();
        gSentUserData.clear();
    }

    void Feed(const Bytes& bytes, void* userData = nullptr)
    {
        for (uint8_t byte : bytes)
        {
            PKT_ProcessChar(&m_receiver, byte, userData);
        }
    }

    // Keeps its place in a frame between bytes and between Feed calls; each test gets a new one
    // with its fixture.
    PKT_Receiver m_receiver;

    // Leaves crc at zero. At most PKT_MAX_DATA bytes are copied, but len takes the full payload
    // size, cut to eight bits.
    static PKT_Packet MakePacket(const Bytes& payload)
    {
        PKT_Packet pkt{};
        pkt.len = static_cast<uint8_t>(payload.size());
        for (size_t i = 0; i < payload.size() && i < PKT_MAX_DATA; ++i)
        {
            pkt.data[i] = payload[i];
        }
        return pkt;
    }

    LogCapture m_log;
};

// Opening marker 0x83, length 3, three data bytes, CRC 0x72, closing marker 0x82. The trace calls
// the opening marker ETX and the closing one STX.
const Bytes kWorkedExample = {0x83, 0x03, 0x01, 0x02, 0x03, 0x72, 0x82};

} // namespace

TEST_F(Framing, WorkedExampleIsDeliveredWithItsTrace)
{
    // Only its address is used, to show that the pointer reaches the callback unchanged.
    int tag;
    Feed(kWorkedExample, &tag);

    ASSERT_EQ(gPackets.size(), 1u);
    EXPECT_EQ(gPackets[0].len, 3);
    EXPECT_EQ(gPackets[0].crc, 0x72);
    EXPECT_EQ(gPackets[0].data, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(gPackets[0].userData, &tag);
    EXPECT_TRUE(gText.empty());
    EXPECT_EQ(m_log.text(), "PKT: Rcvd ETX\n"
                            "PKT: Rcvd Len: 3\n"
                            "PKT: Rcvd Data: 0x01\n"
                            "PKT: Rcvd Data: 0x02\n"
                            "PKT: Rcvd Data: 0x03\n"
                            "PKT: Rcvd Crc: 0x72\n"
                            "PKT: Crc passed\n"
                            "PKT: Rcvd STX\n");
}

TEST_F(Framing, PacketIsDeliveredOnItsCrcByteBeforeTheClosingMarker)
{
    Feed({0x83, 0x03, 0x01, 0x02, 0x03, 0x72});
    EXPECT_EQ(gPackets.size(), 1u);
}

TEST_F(Framing, TextAroundPacketsPassesIncludingTheClosingMarkerValue)
{
    Bytes stream = {'h', 'i', 0x82};
    stream.insert(stream.end(), kWorkedExample.begin(), kWorkedExample.end());
    stream.push_back('!');
    Feed(stream);
    EXPECT_EQ(gText, (Bytes{'h', 'i', 0x82, '!'}));
    EXPECT_EQ(gPackets.size(), 1u);
}

TEST_F(Framing, BadCrcDropsThePacketAndCountsIt)
{
    // 0x73 is one off the right CRC, 0x72. The receiver still waits for 0x82 after the failure, so
    // "ok" arrives as text.
    Feed({0x83, 0x03, 0x01, 0x02, 0x03, 0x73, 0x82, 'o', 'k'});

    EXPECT_TRUE(gPackets.empty());
    EXPECT_EQ(m_receiver.crcFailures, 1);
    EXPECT_NE(m_log.text().find("PKT: Rcvd Crc: 0x73\nPKT_ProcessChar: CRC failed\nPKT: Rcvd "
                                "STX\n"),
              std::string::npos)
        << m_log.text();
    EXPECT_EQ(m_log.text().find("Crc passed"), std::string::npos);
    EXPECT_EQ(gText, (Bytes{'o', 'k'}));
}

TEST_F(Framing, MarkerValuesInsideAPacketAreOrdinaryBytes)
{
    // Nothing is escaped: the length byte alone decides where the data ends.
    PKT_Packet pkt = MakePacket({0x83, 0x82, 0x83});
    PKT_SendPacket(&pkt, nullptr);
    Feed(gSent);

    ASSERT_EQ(gPackets.size(), 1u);
    EXPECT_EQ(gPackets[0].data, (Bytes{0x83, 0x82, 0x83}));
    EXPECT_TRUE(gText.empty());
}

TEST_F(Framing, BytesBetweenCrcAndClosingMarkerAreDroppedOneMessageEach)
{
    // Until 0x82 arrives even 0x83 is dropped, so it can't open a new packet here.
    Feed({0x83, 0x03, 0x01, 0x02, 0x03, 0x72, 'a', 0x83, 0x82, 'b'});

    EXPECT_EQ(gPackets.size(), 1u);
    EXPECT_EQ(gText, (Bytes{'b'}));
    EXPECT_NE(m_log.text().find("PKT: Crc passed\n"
                                "PKT: Expecting STX, Rcvd 0x61\n"
                                "PKT: Expecting STX, Rcvd 0x83\n"
                                "PKT: Rcvd STX\n"),
              std::string::npos)
        << m_log.text();
}

TEST_F(Framing, OverlongLengthSkipsToTheClosingMarker)
{
    // A 0x82 among the skipped bytes already ends the skip; what follows is text again.
    Feed({0x83, 41, 0x01, 0x02, 0x82, 'x'});

    EXPECT_TRUE(gPackets.empty());
    // Length 41 is one over the limit, so no CRC is checked and none counts as failed.
    EXPECT_EQ(m_receiver.crcFailures, 0);
    EXPECT_EQ(gText, (Bytes{'x'}));
    EXPECT_EQ(m_log.text(), "PKT: Rcvd ETX\n"
                            "PKT: Rcvd Len: 41\n"
                            "PKT: Expecting STX, Rcvd 0x01\n"
                            "PKT: Expecting STX, Rcvd 0x02\n"
                            "PKT: Rcvd STX\n");
}

TEST_F(Framing, FullPayloadRoundTrips)
{
    Bytes payload;
    for (int i = 0; i < PKT_MAX_DATA; ++i)
    {
        // With a maximum of 40 the values run from 0x80 to 0xA7, so both marker values occur in
        // the data.
        payload.push_back(static_cast<uint8_t>(0x80 + i));
    }
    PKT_Packet pkt = MakePacket(payload);
    PKT_SendPacket(&pkt, nullptr);
    // The four extra bytes are the two markers, the length and the CRC.
    ASSERT_EQ(gSent.size(), payload.size() + 4);
    Feed(gSent);

    ASSERT_EQ(gPackets.size(), 1u);
    EXPECT_EQ(gPackets[0].len, PKT_MAX_DATA);
    EXPECT_EQ(gPackets[0].data, payload);
}

TEST_F(Framing, EmptyPacketRoundTripsAndTextFollows)
{
    PKT_Packet pkt = MakePacket({});
    PKT_SendPacket(&pkt, nullptr);
    EXPECT_EQ(gSent, (Bytes{0x83, 0x00, 0x00, 0x82}));

    Bytes stream = gSent;
    // The trailing character shows that the receiver is back to passing text after the closing
    // marker.
    stream.push_back('z');
    Feed(stream);

    ASSERT_EQ(gPackets.size(), 1u);
    EXPECT_EQ(gPackets[0].len, 0);
    EXPECT_EQ(gPackets[0].crc, 0);
    EXPECT_EQ(gText, (Bytes{'z'}));
    EXPECT_EQ(m_receiver.crcFailures, 0);
}

TEST_F(Framing, SenderFramesTracesAndPassesUserData)
{
    PKT_Packet pkt = MakePacket({0x01, 0x02, 0x03});
    pkt.crc = 0x55; // the sender computes its own
    int tag;
    PKT_SendPacket(&pkt, &tag);

    Bytes expected(kWorkedExample);
    EXPECT_EQ(gSent, expected);
    EXPECT_EQ(gSentUserData, std::vector<void*>(expected.size(), &tag));
    // The computed CRC goes out on the line but isn't written back to the caller's packet.
    EXPECT_EQ(pkt.crc, 0x55);
    EXPECT_EQ(m_log.text(), "Sending 83 03 01 02 03 72 82\n");
}

TEST_F(Framing, SenderRefusesAnOverlongPacket)
{
    PKT_Packet pkt{};
    pkt.len = PKT_MAX_DATA + 1;
    PKT_SendPacket(&pkt, nullptr);
    // The length is checked before the opening marker goes out, so no partial frame is left on the
    // line.
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(m_log.text(), "PKT_SendPacket: len 41 is too big (max 40)\n");
}

TEST_F(Framing, SendTextSendsTheCharactersOnly)
{
    // A 0x83 in text goes out as it is, and a receiver between packets would take it for the start
    // of one.
    PKT_SendText("hi\x83", nullptr);
    EXPECT_EQ(gSent, (Bytes{'h', 'i', 0x83}));
    EXPECT_EQ(m_log.text(), "");
}

TEST_F(Framing, EmptySlotsAreReportedAndNothingIsCalled)
{
    PKT_TextChar = nullptr;
    PKT_PacketReceived = nullptr;
    PKT_SendChar = nullptr;

    Feed({'a'});
    Feed(kWorkedExample);
    PKT_Packet pkt = MakePacket({0x01});
    PKT_SendPacket(&pkt, nullptr);
    PKT_SendText("abc", nullptr);

    std::string log = m_log.text();
    EXPECT_EQ(log.find("PKT_ProcessChar: PKT_TextChar is NULL\n"), 0u) << log;
    // The packet is still parsed and checked without a receiver hook, and its closing marker is
    // consumed as usual.
    EXPECT_NE(log.find("PKT: Crc passed\nPKT_ProcessChar: PKT_PacketReceived is NULL\n"),
              std::string::npos)
        << log;
    // The message appears for the packet and again for the text, both under the name
    // PKT_SendPacket. No "Sending" line comes before it, so the empty hook is noticed before the
    // frame is traced.
    EXPECT_NE(log.find("PKT: Rcvd STX\n"
                       "PKT_SendPacket: PKT_SendChar is NULL\n"
                       "PKT_SendPacket: PKT_SendChar is NULL\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(gSent.empty());
}
