// Framing of binary packets inside the text stream of the serial line:
// 0x83, length, payload, CRC-8, 0x82.
#pragma once

#include <cstdint>

enum
{
    PKT_MAX_DATA = 40,
    PKT_ETX = 0x83, // ends the text stream, opens a packet
    PKT_STX = 0x82, // closes a packet, starts the text stream again
};

struct PKT_Packet
{
    uint8_t len;
    uint8_t crc;
    uint8_t data[PKT_MAX_DATA];
};

typedef void (*PKT_TextCharFuncPtr)(uint8_t ch, void* userData);
typedef void (*PKT_PacketReceivedFuncPtr)(PKT_Packet* packet, void* userData);
typedef PKT_TextCharFuncPtr PKT_SendCharFuncPtr;

// The three slots, filled once before any line is read or written; each call passes on the
// userData it was given, so that one program can serve many lines through the same slots.
extern PKT_TextCharFuncPtr PKT_TextChar;
extern PKT_PacketReceivedFuncPtr PKT_PacketReceived;
extern PKT_SendCharFuncPtr PKT_SendChar;

// Where a receiver stands in the stream of one line: each line that carries packets has one.
struct PKT_Receiver
{
    uint8_t state = 0; // text, or the part of a packet awaited next
    uint8_t idx = 0;   // payload bytes received so far
    uint8_t crcFailures = 0;
    PKT_Packet packet{};
};

void PKT_ProcessChar(PKT_Receiver* receiver, uint8_t ch, void* userData);
void PKT_SendPacket(const PKT_Packet* pkt, void* userData);
void PKT_SendText(const char* str, void* userData);
