/*
 * Answers framed requests on a file descriptor as a scripted device whose replies can be held
 * back, delayed or spoiled. received() feeds onByte(), which sorts plain text from frames and
 * hands each valid frame to onRequest(); that records it and schedules a reply, which tick()
 * writes once it is due. m_mutex guards the settings, records and schedule shared with the setters
 * and getters, while the parser's own state is used without it.
 */
#include "DongleTarget.h"

namespace
{

using Clock = std::chrono::steady_clock;

// kOpen and kClose frame a packet and kMaxPayload limits its length byte; the others are packet
// types, found in the first payload byte. kWrite gets no reply.
enum : uint8_t
{
    kOpen = 0x83,
    kClose = 0x82,
    kGetAddr = 1,
    kGetAddrReply = 2,
    kRead = 5,
    kReadReply = 6,
    kWrite = 7,
    kCall = 8,
    kCallReply = 9,
    kMaxPayload = 40,
};

// One byte of a CRC-8 with polynomial 0x07, highest bit first. From crc 0, byte 0x01 shifts up to
// 0x80 in seven rounds, and the eighth drops that bit and leaves 0x07.
uint8_t CrcStep(uint8_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
    {
        crc =
            (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

} // namespace

const Millis DongleTarget::kLateBy(3300);

// The seed lets a checksum run on: seeding with the CRC of A and passing B gives the CRC of A
// followed by B. DongleReply() builds on this.
uint8_t SmbusCrc(const Bytes& bytes, uint8_t seed)
{
    uint8_t crc = seed;
    for (uint8_t byte : bytes)
    {
        crc = CrcStep(crc, byte);
    }
    return crc;
}

// The CRC covers the length and the payload but not the opening marker. Payload {0x01} becomes 83
// 01 01 12 82 in hex. Marker values inside the payload need no escaping, because the length
// decides where it ends.
Bytes FramePacket(const Bytes& payload)
{
    Bytes frame{kOpen, static_cast<uint8_t>(payload.size())};
    for (uint8_t byte : payload)
    {
        frame.push_back(byte);
    }
    frame.push_back(SmbusCrc(Bytes(frame.begin() + 1, frame.end())));
    frame.push_back(kClose);
    return frame;
}

Bytes DongleReply(uint8_t type, uint8_t sender, const Bytes& data, uint8_t seed)
{
    // The inner length counts the sender as well as the data: two data bytes give 3. The inner CRC
    // covers this block but not the type, and starts from the seed, which ties a reply to its
    // request.
    Bytes block{static_cast<uint8_t>(data.size() + 1), sender};
    for (uint8_t byte : data)
    {
        block.push_back(byte);
    }
    Bytes payload{type};
    for (uint8_t byte : block)
    {
        payload.push_back(byte);
    }
    payload.push_back(SmbusCrc(block, seed));
    return payload;
}

uint8_t RequestCrc(const Bytes& requestPayload)
{
    if (requestPayload.empty())
    {
        return 0;
    }
    // The type byte is left out, so the sum starts at the address byte.
    return SmbusCrc(Bytes(requestPayload.begin() + 1, requestPayload.end()));
}

DongleTarget::DongleTarget(int fd) : ScriptedTarget(fd)
{
    // Started in the body, when the members that received() and tick() use are built; the
    // destructor stops it before they go.
    start();
}

DongleTarget::~DongleTarget()
{
    stop();
}

void DongleTarget::setMode(Mode mode)
{
    // The mode is looked at when a request arrives, so a change does not affect replies already
    // scheduled.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
}

void DongleTarget::setAddress(uint8_t address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address;
}

void DongleTarget::setReadData(const Bytes& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readData = data;
}

void DongleTarget::setCallData(const Bytes& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callData = data;
}

std::vector<Bytes> DongleTarget::frames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::vector<Bytes> DongleTarget::writes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

Bytes DongleTarget::text()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

size_t DongleTarget::repliesSent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_repliesSent;
}

bool DongleTarget::waitForFrames(size_t count, Millis timeout)
{
    // The count is a total since construction, not since the last wait: after one frame, wait for
    // 2 to see the next.
    return waitUntil(timeout, [&] { return m_frames.size() >= count; });
}

bool DongleTarget::waitForText(size_t count, Millis timeout)
{
    return waitUntil(timeout, [&] { return m_text.size() >= count; });
}

bool DongleTarget::waitForReplies(size_t count, Millis timeout)
{
    return waitUntil(timeout, [&] { return m_repliesSent >= count; });
}

void DongleTarget::received(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        onByte(bytes[i]);
    }
}

void DongleTarget::tick()
{
    // Due frames are moved out under the lock and written after its release, so a slow write does
    // not hold up the getters.
    std::vector<Bytes> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = Clock::now();
        for (auto it = m_scheduled.begin(); it != m_scheduled.end();)
        {
            if (it->due <= now)
            {
                due.push_back(it->frame);
                it = m_scheduled.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (const Bytes& frame : due)
    {
        write(frame);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted only after the write, so waitForReplies() does not report a frame still to be
        // sent.
        ++m_repliesSent;
        changed();
    }
}

void DongleTarget::onByte(uint8_t byte)
{
    switch (m_rx)
    {
    case Rx::Text:
        if (byte == kOpen)
        {
            m_rxFrame = {byte};
            m_rxPayload.clear();
            m_rx = Rx::Len;
        }
        else
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.push_back(byte);
            changed();
        }
        return;
    case Rx::Len:
        m_rxFrame.push_back(byte);
        m_rxLen = byte;
        // A zero length must skip Data, which stores a byte before it checks the count. A length
        // above 40 goes straight to End, which drops everything up to kClose.
        m_rx = byte == 0 ? Rx::Crc : byte <= kMaxPayload ? Rx::Data : Rx::End;
        return;
    case Rx::Data:
        m_rxFrame.push_back(byte);
        m_rxPayload.push_back(byte);
        if (m_rxPayload.size() >= m_rxLen)
        {
            m_rx = Rx::Crc;
        }
        return;
    case Rx::Crc:
        m_rxFrame.push_back(byte);
        m_rx = Rx::End;
        return;
    case Rx::End:
        if (byte != kClose)
        {
            return;
        }
        m_rxFrame.push_back(byte);
        m_rx = Rx::Text;
        // The four extra bytes are the markers, the length and the CRC. An overlong frame holds
        // just three bytes with an empty payload, so it fails here, and like one with a wrong CRC
        // it goes unrecorded.
        if (m_rxFrame.size() == m_rxPayload.size() + 4u &&
            m_rxFrame[m_rxFrame.size() - 2] ==
                SmbusCrc(Bytes(m_rxFrame.begin() + 1, m_rxFrame.end() - 2)))
        {
            onRequest(m_rxFrame, m_rxPayload);
        }
        return;
    }
}

void DongleTarget::onRequest(const Bytes& frame, const Bytes& payload)
{
    // Held through replyFor() too, which therefore must not lock the mutex itself. Requests are
    // recorded in every mode, Silent included.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.push_back(frame);
    if (!payload.empty() && payload[0] == kWrite)
    {
        m_writes.push_back(payload);
    }
    Bytes reply = replyFor(payload);
    if (!reply.empty() && m_mode != Mode::Silent)
    {
        if (m_mode == Mode::BadCrc)
        {
            // Spoils the inner CRC before framing, so the outer CRC still fits and only the check
            // inside the reply fails.
            reply.back() ^= 0x5A;
        }
        auto delay = m_mode == Mode::Late ? kLateBy : Millis(0);
        m_scheduled.push_back({Clock::now() + delay, FramePacket(reply)});
    }
    changed();
}

Bytes DongleTarget::replyFor(const Bytes& payload)
{
    // An empty result means no answer, which is also what a read or call without its address byte
    // gets.
    if (payload.empty())
    {
        return {};
    }
    switch (payload[0])
    {
    case kGetAddr:
        return DongleReply(kGetAddrReply, m_address, {m_address}, 0);
    case kRead:
        if (payload.size() < 2)
        {
            return {};
        }
        // The shift drops the lowest bit of the address byte, so 0x10 and 0x11 both name sender
        // 0x08.
        return DongleReply(kReadReply, payload[1] >> 1, m_readData, RequestCrc(payload));
    case kCall:
        if (payload.size() < 2)
        {
            return {};
        }
        return DongleReply(kCallReply, payload[1] >> 1, m_callData, RequestCrc(payload));
    default:
        return {};
    }
}
