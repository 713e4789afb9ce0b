// A scripted STK500v2 bootloader on the master side of a pseudo-terminal pair, answering as the
// Mega 2560's stock bootloader does: it takes framed messages, drops those whose token or
// checksum is wrong without an answer, echoes each message's sequence number, and keeps a flash
// in memory. It can be told to answer late, not at all, twice, or with a chosen fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "FlashTarget.h"

class Stk500v2Target : public FlashTarget
{
  public:
    // One message as it came in and was taken.
    struct Message
    {
        uint8_t seq;
        Bytes body;
    };

    // What is wrong with an answer (the checksum is made to fit the fault, except for its own).
    enum class Fault
    {
        Start,    // the first byte is not the message start
        Sequence, // the sequence number is not the message's
        Length,   // the length says 65535 bytes
        Token,
        Checksum,
        Command, // the answer names another command
        Status,  // STATUS_CMD_FAILED
    };

    static const Bytes kATMega2560;

    // The flash starts as `fill` throughout (0xFF: erased).
    explicit Stk500v2Target(int masterFd, const Bytes& signature = kATMega2560,
                            uint32_t flashSize = 256 * 1024, uint8_t fill = 0xFF);
    ~Stk500v2Target() override;

    // Raw bytes, as the application would send them.
    void send(const Bytes& bytes);

    // Misbehaviour. Messages count from 1 in the order taken, the first sign-on first.
    void corruptAnswerAt(size_t messageNumber, Fault fault);
    // Answers nothing from message `messageNumber` on (1: a silent line).
    void setSilentFrom(size_t messageNumber);
    // Every answer leaves twice `oneWay` after its message came in, as through a USB adapter
    // that holds bytes that long in each direction.
    void setLatency(Millis oneWay);
    // Sends the answer to message `messageNumber` a second time, `delay` after the first.
    void repeatAnswerAt(size_t messageNumber, Millis delay);

    std::vector<Message> messages();
    size_t messageCount();
    // Messages the bootloader would have dropped: a bad token or checksum, or longer than its
    // buffer.
    unsigned droppedMessages();

    bool waitForMessages(size_t count, Millis timeout);

  private:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Outgoing
    {
        TimePoint due;
        Bytes bytes;
    };

    void received(const uint8_t* bytes, size_t count) override;
    void tick() override;
    Millis nextTickIn() override;
    void receive(uint8_t byte);
    Bytes execute(const Message& message);
    Bytes frame(size_t number, uint8_t seq, const Bytes& body);
    void post(const Bytes& answer, Millis delay);
    void flushDue();

    Bytes m_signature;
    std::vector<Message> m_messages;
    unsigned m_dropped = 0;
    uint32_t m_address = 0;  // byte address, as the bootloader keeps it
    size_t m_silentFrom = 0; // 0: never
    Millis m_latency{0};
    size_t m_repeatAt = 0; // 0: never
    Millis m_repeatDelay{0};
    std::map<size_t, Fault> m_faults;
    std::vector<Outgoing> m_outbox;

    // The receiver, as the bootloader's: start, sequence, two length bytes, token, body, sum.
    enum class Rx
    {
        Start,
        Seq,
        LengthHigh,
        LengthLow,
        Token,
        Body,
        Checksum,
    };
    Rx m_rx = Rx::Start;
    uint8_t m_rxSeq = 0;
    size_t m_rxLength = 0;
    uint8_t m_rxSum = 0;
    Bytes m_rxBody;
};
