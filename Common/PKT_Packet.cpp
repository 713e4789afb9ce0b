/*
 * Splits a serial byte stream into text and checksummed packets, and frames outgoing packets the
 * same way. PKT_ProcessChar takes one byte at a time: the receiver's stored state picks a handler,
 * and the handler returns the state for the next byte, so a packet may be spread over many calls.
 * Position, running CRC and payload stay in the PKT_Receiver, while the three callback slots are
 * shared by all lines. Sending keeps no state between calls.
 */
#include "PKT_Packet.h"

#include <cstring>

#include "Crc8.h"
#include "Log.h"

PKT_TextCharFuncPtr PKT_TextChar = nullptr;
PKT_PacketReceivedFuncPtr PKT_PacketReceived = nullptr;
PKT_SendCharFuncPtr PKT_SendChar = nullptr;

namespace
{

// Kept as a uint8_t in PKT_Receiver, whose initial 0 has to mean Text so that a new receiver
// starts in the text stream.
enum State
{
    Text = 0,
    PacketLen = 1,
    PacketData = 2,
    PacketCrc = 3,
    PacketEnd = 4,
};

} // namespace

static State ReceiveText(uint8_t ch, void* userData)
{
    if (ch == PKT_ETX)
    {
        Log("PKT: Rcvd ETX\n");
        return PacketLen;
    }
    if (PKT_TextChar != nullptr)
    {
        PKT_TextChar(ch, userData);
    }
    else
    {
        Log("PKT_ProcessChar: PKT_TextChar is NULL\n");
    }
    return Text;
}

static State ReceiveLen(PKT_Receiver* receiver, uint8_t ch)
{
    receiver->packet.len = ch;
    Log("PKT: Rcvd Len: %d\n", ch);
    // The CRC starts from 0 and covers the length byte as well as the payload, but neither marker.
    receiver->packet.crc = Crc8(0, ch);
    if (ch > PKT_MAX_DATA)
    {
        // Neither stored nor verified: everything up to the closing marker is skipped.
        return PacketEnd;
    }
    receiver->idx = 0;
    // An empty packet has no payload, so its next byte is already the CRC; this is also
    // what the sender emits for it.
    return ch == 0 ? PacketCrc : PacketData;
}

static State ReceiveData(PKT_Receiver* receiver, uint8_t ch)
{
    Log("PKT: Rcvd Data: 0x%02x\n", ch);
    // In bounds because ReceiveLen lets only lengths 1 to 40 get here. With len 2, the first byte
    // takes idx to 1 and the state stays; the second takes it to 2 and the CRC is next.
    receiver->packet.data[receiver->idx] = ch;
    receiver->idx++;
    receiver->packet.crc = Crc8(receiver->packet.crc, ch);
    return receiver->idx >= receiver->packet.len ? PacketCrc : PacketData;
}

static State ReceiveCrc(PKT_Receiver* receiver, uint8_t ch, void* userData)
{
    Log("PKT: Rcvd Crc: 0x%02x\n", ch);
    if (ch == receiver->packet.crc)
    {
        Log("PKT: Crc passed\n");
        if (PKT_PacketReceived != nullptr)
        {
            // Runs before the closing marker has arrived. The packet lies inside the receiver and
            // the next one overwrites it, so a handler that needs it later must copy it.
            PKT_PacketReceived(&receiver->packet, userData);
        }
        else
        {
            Log("PKT_ProcessChar: PKT_PacketReceived is NULL\n");
        }
    }
    else
    {
        Log("PKT_ProcessChar: CRC failed\n");
        receiver->crcFailures++;
    }
    return PacketEnd;
}

static State ReceiveEnd(uint8_t ch)
{
    if (ch == PKT_STX)
    {
        Log("PKT: Rcvd STX\n");
        return Text;
    }
    // Bytes are dropped, not shown as text, until 0x82 turns up.
    Log("PKT: Expecting STX, Rcvd 0x%02x\n", ch);
    return PacketEnd;
}

static State Receive(PKT_Receiver* receiver, uint8_t ch, void* userData)
{
    switch (static_cast<State>(receiver->state))
    {
    case Text:
        return ReceiveText(ch, userData);
    case PacketLen:
        return ReceiveLen(receiver, ch);
    case PacketData:
        return ReceiveData(receiver, ch);
    case PacketCrc:
        return ReceiveCrc(receiver, ch, userData);
    case PacketEnd:
        return ReceiveEnd(ch);
    }
    return Text;
}

void PKT_ProcessChar(PKT_Receiver* receiver, uint8_t ch, void* userData)
{
    receiver->state = static_cast<uint8_t>(Receive(receiver, ch, userData));
}

void PKT_SendPacket(const PKT_Packet* pkt, void* userData)
{
    if (pkt->len > PKT_MAX_DATA)
    {
        Log("PKT_SendPacket: len %d is too big (max %d)\n", pkt->len,
            static_cast<int>(PKT_MAX_DATA));
        return;
    }
    if (PKT_SendChar == nullptr)
    {
        Log("PKT_SendPacket: PKT_SendChar is NULL\n");
        return;
    }

    // Worked out ahead of sending because the log line shows it too. An empty packet goes out as
    // 83 00 00 82.
    uint8_t crc = Crc8(0, pkt->len);
    for (uint8_t i = 0; i < pkt->len; i++)
    {
        crc = Crc8(crc, pkt->data[i]);
    }

    {
        // The inner scope lets go of the log before the first byte is sent.
        LogLineLock line;
        Log("Sending %02x %02x ", PKT_ETX, pkt->len);
        for (uint8_t i = 0; i < pkt->len; i++)
        {
            Log("%02x ", pkt->data[i]);
        }
        Log("%02x %02x\n", crc, PKT_STX);
    }

    PKT_SendChar(PKT_ETX, userData);
    PKT_SendChar(pkt->len, userData);
    for (uint8_t i = 0; i < pkt->len; i++)
    {
        PKT_SendChar(pkt->data[i], userData);
    }
    PKT_SendChar(crc, userData);
    PKT_SendChar(PKT_STX, userData);
}

// Sends the characters unframed and without the final NUL. A 0x83 among them would open a packet
// at a receiver like the one above.
void PKT_SendText(const char* str, void* userData)
{
    if (PKT_SendChar == nullptr)
    {
        Log("PKT_SendPacket: PKT_SendChar is NULL\n");
        return;
    }
    for (const char* p = str; *p != '\0'; p++)
    {
        PKT_SendChar(static_cast<uint8_t>(*p), userData);
    }
}
