// A scripted I2C serial dongle on the master side of a pseudo-terminal: it decodes the framed
// requests that the host sends, answers them as the device would, and records what it got.
// Its decoder and CRC are its own, so that the host's framing is checked against an
// independent reading of the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "ScriptedTarget.h"

// CRC-8, polynomial 0x07, continued from `seed` over `bytes`.
uint8_t SmbusCrc(const Bytes& bytes, uint8_t seed = 0);

// A payload on the line: 83, length, payload, CRC over length and payload, 82.
Bytes FramePacket(const Bytes& payload);

// A reply payload: type, block count (sender byte plus data), sender, data, and the CRC over
// all but the type, continued from `seed` (the partial CRC of the request).
Bytes DongleReply(uint8_t type, uint8_t sender, const Bytes& data, uint8_t seed);

// The partial CRC of a request payload: over every byte after the type.
uint8_t RequestCrc(const Bytes& requestPayload);

class DongleTarget : public ScriptedTarget
{
  public:
    enum class Mode
    {
        Answer, // reply at once
        Silent, // record the request, never reply
        BadCrc, // reply at once with a wrong reply CRC (the framing itself is sound)
        Late,   // reply after the host's deadline has passed
    };

    explicit DongleTarget(int fd);
    ~DongleTarget() override;

    void setMode(Mode mode);
    void setAddress(uint8_t address);
    void setReadData(const Bytes& data);
    void setCallData(const Bytes& data);

    // Every well-framed request so far, as it travelled (83 ... 82).
    std::vector<Bytes> frames();
    // Payloads of the write requests so far.
    std::vector<Bytes> writes();
    // Bytes that arrived outside any frame (keys passed straight to the port).
    Bytes text();
    size_t repliesSent();

    bool waitForFrames(size_t count, Millis timeout);
    bool waitForText(size_t count, Millis timeout);
    bool waitForReplies(size_t count, Millis timeout);

    static const Millis kLateBy;

  private:
    enum class Rx
    {
        Text,
        Len,
        Data,
        Crc,
        End,
    };
    struct Scheduled
    {
        std::chrono::steady_clock::time_point due;
        Bytes frame;
    };

    void received(const uint8_t* bytes, size_t count) override;
    // Replies fall due with time: sends those whose time has come.
    void tick() override;
    void onByte(uint8_t byte);
    void onRequest(const Bytes& frame, const Bytes& payload);
    Bytes replyFor(const Bytes& payload);

    Mode m_mode = Mode::Answer;
    uint8_t m_address = 0x51;
    Bytes m_readData;
    Bytes m_callData;
    std::vector<Bytes> m_frames;
    std::vector<Bytes> m_writes;
    Bytes m_text;
    size_t m_repliesSent = 0;
    std::vector<Scheduled> m_scheduled;

    // Receive state, touched by the dongle's thread only.
    Rx m_rx = Rx::Text;
    Bytes m_rxFrame;
    Bytes m_rxPayload;
    uint8_t m_rxLen = 0;
};
