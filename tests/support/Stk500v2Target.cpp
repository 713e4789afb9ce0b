/*
 * Plays the bootloader's side of the STK500v2 message protocol. On the target's thread receive()
 * takes each byte through a state machine, and a message whose checksum is right goes to
 * execute(), which records it, works on the flash and has frame() wrap the reply. The reply is
 * written at once, or post() puts it into m_outbox, from which tick() sends it when it falls due.
 * A message with a bad header or checksum is only counted as dropped. The test thread shares the
 * script and the records under m_mutex.
 */
#include "Stk500v2Target.h"

#include <algorithm>

#include "stk500v2-command.h"

namespace
{

// The bootloader's message buffer; a longer message would overrun it on the chip.
const size_t kBufferBytes = 285;
// Where a page write's data begins in its body.
const size_t kProgramDataAt = 10;

// The array's closing zero is not sent, so execute() takes one off its size: 8 characters go out.
const char kSignOnName[] = "AVRISP_2";

// The checksum is an exclusive or, not an addition: 1B 01 00 01 0E gives 15.
uint8_t Sum(const Bytes& bytes, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i)
    {
        sum ^= bytes[i];
    }
    return sum;
}

// Page messages carry the size high byte first, behind the command: 01 00 is 256. A body too short
// to hold it counts as size 0.
size_t SizeOf(const Bytes& body)
{
    return body.size() >= 3 ? (size_t(body[1]) << 8 | body[2]) : 0;
}

} // namespace

const Bytes Stk500v2Target::kATMega2560 = {0x1E, 0x98, 0x01};

Stk500v2Target::Stk500v2Target(int masterFd, const Bytes& signature, uint32_t flashSize,
                               uint8_t fill)
    : FlashTarget(masterFd, flashSize, fill), m_signature(signature)
{
    start();
}

Stk500v2Target::~Stk500v2Target()
{
    stop();
}

void Stk500v2Target::send(const Bytes& bytes)
{
    write(bytes);
}

void Stk500v2Target::corruptAnswerAt(size_t messageNumber, Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // One fault per message number; a later call replaces it. A repeated answer carries the same
    // fault, because the frame is built once.
    m_faults[messageNumber] = fault;
}

void Stk500v2Target::setSilentFrom(size_t messageNumber)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silentFrom = messageNumber;
}

void Stk500v2Target::setLatency(Millis oneWay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // execute() doubles this for the way there and back. Answers already in the outbox keep their
    // due times.
    m_latency = oneWay;
}

void Stk500v2Target::repeatAnswerAt(size_t messageNumber, Millis delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_repeatAt = messageNumber;
    m_repeatDelay = delay;
}

std::vector<Stk500v2Target::Message> Stk500v2Target::messages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t Stk500v2Target::messageCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}

unsigned Stk500v2Target::droppedMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

bool Stk500v2Target::waitForMessages(size_t count, Millis timeout)
{
    // Dropped messages are not in m_messages and so do not count here.
    return waitUntil(timeout, [&] { return m_messages.size() >= count; });
}

void Stk500v2Target::received(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        receive(bytes[i]);
    }
}

void Stk500v2Target::tick()
{
    flushDue();
}

Millis Stk500v2Target::nextTickIn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outbox.empty())
    {
        return Millis::max();
    }
    // post() keeps the outbox sorted, so the front entry is the next one due. Rounding up keeps
    // run() from polling with no wait while a fraction of a millisecond is left.
    return std::chrono::ceil<Millis>(m_outbox.front().due - std::chrono::steady_clock::now());
}

void Stk500v2Target::flushDue()
{
    // Due answers are moved out under the lock and written after it is released, so that a slow
    // line does not hold up the test's access to the records.
    std::vector<Bytes> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TimePoint now = std::chrono::steady_clock::now();
        // Due in the order posted, which is the order they fall due for one latency.
        while (!m_outbox.empty() && m_outbox.front().due <= now)
        {
            due.push_back(m_outbox.front().bytes);
            m_outbox.erase(m_outbox.begin());
        }
    }
    for (const Bytes& bytes : due)
    {
        write(bytes);
    }
}

// Caller holds m_mutex.
void Stk500v2Target::post(const Bytes& answer, Millis delay)
{
    TimePoint due = std::chrono::steady_clock::now() + delay;
    // Goes in before the first entry that is due later, and behind those due at the same time. A
    // repeat due in 50 ms that was posted first thus lets an answer due in 10 ms go ahead.
    auto later = std::find_if(m_outbox.begin(), m_outbox.end(),
                              [&](const Outgoing& out) { return out.due > due; });
    m_outbox.insert(later, Outgoing{due, answer});
}

void Stk500v2Target::receive(uint8_t byte)
{
    Message complete;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wire.push_back(byte);
        // A waiting test can check its condition only once m_mutex is free, which is after this
        // byte has been dealt with.
        changed();
        switch (m_rx)
        {
        case Rx::Start:
            // Between messages any other byte is skipped, though m_wire keeps it.
            if (byte == MESSAGE_START)
            {
                m_rx = Rx::Seq;
                // The running checksum starts with the start byte and takes in everything up to
                // the end of the body.
                m_rxSum = byte;
            }
            return;
        case Rx::Seq:
            m_rxSeq = byte;
            m_rxSum ^= byte;
            m_rx = Rx::LengthHigh;
            return;
        case Rx::LengthHigh:
            m_rxLength = size_t(byte) << 8;
            m_rxSum ^= byte;
            m_rx = Rx::LengthLow;
            return;
        case Rx::LengthLow:
            m_rxLength |= byte;
            m_rxSum ^= byte;
            m_rx = Rx::Token;
            return;
        case Rx::Token:
            // An empty body must be refused here: Rx::Body compares the size after adding a byte,
            // so a length of 0 would never match, and execute() reads the first body byte
            // unchecked. The search for a start byte resumes with the next byte received.
            if (byte != TOKEN || m_rxLength == 0 || m_rxLength > kBufferBytes)
            {
                ++m_dropped;
                m_rx = Rx::Start;
                return;
            }
            m_rxSum ^= byte;
            m_rxBody.clear();
            m_rx = Rx::Body;
            return;
        case Rx::Body:
            m_rxBody.push_back(byte);
            m_rxSum ^= byte;
            if (m_rxBody.size() == m_rxLength)
            {
                m_rx = Rx::Checksum;
            }
            return;
        case Rx::Checksum:
            // Set before the comparison, so that a good and a bad message alike leave the machine
            // ready for the next one.
            m_rx = Rx::Start;
            if (byte != m_rxSum)
            {
                ++m_dropped;
                return;
            }
            complete = Message{m_rxSeq, m_rxBody};
            break;
        }
    }
    // Called with the lock released, because execute() takes m_mutex itself.
    Bytes answer = execute(complete);
    if (!answer.empty())
    {
        write(answer);
    }
}

// Returns the answer to write at once; one that waits for its time goes to the outbox.
Bytes Stk500v2Target::execute(const Message& message)
{
    // Held to the end, as frame() and post() require; the answer is returned so that the caller
    // writes it without the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(message);
    size_t number = m_messages.size();
    changed();
    if (m_silentFrom != 0 && number >= m_silentFrom)
    {
        return {};
    }
    const Bytes& in = message.body;
    Bytes body;
    switch (in[0])
    {
    case CMD_SIGN_ON:
        body = {CMD_SIGN_ON, STATUS_CMD_OK, sizeof kSignOnName - 1};
        body.insert(body.end(), kSignOnName, kSignOnName + sizeof kSignOnName - 1);
        break;
    case CMD_ENTER_PROGMODE_ISP:
    case CMD_LEAVE_PROGMODE_ISP:
    case CMD_SET_PARAMETER:
        body = {in[0], STATUS_CMD_OK};
        break;
    case CMD_READ_SIGNATURE_ISP:
    {
        // The fifth body byte picks the signature byte. A missing or larger index gives the third
        // one, so the signature must have at least three bytes.
        size_t index = in.size() > 4 ? std::min<size_t>(in[4], 2) : 2;
        body = {in[0], STATUS_CMD_OK, m_signature[index], STATUS_CMD_OK};
        break;
    }
    case CMD_LOAD_ADDRESS:
        if (in.size() < 5)
        {
            body = {in[0], STATUS_CMD_FAILED};
            break;
        }
        // A word address, shifted into a byte address in 32 bits: bit 31 falls off.
        m_address = (uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4])
                    << 1;
        // Address bytes 80 01 00 00 make word address 0x80010000 and so byte address 0x20000.
        body = {in[0], STATUS_CMD_OK};
        break;
    case CMD_PROGRAM_FLASH_ISP:
    {
        size_t size = SizeOf(in);
        // The size must match the body exactly: 256 data bytes need a body of 266. A failed write
        // leaves the address where it was.
        if (in.size() != kProgramDataAt + size)
        {
            body = {in[0], STATUS_CMD_FAILED};
            break;
        }
        writeFlash(m_address, in.data() + kProgramDataAt, size);
        // The address moves on, so pages in sequence need no new CMD_LOAD_ADDRESS: 256 bytes at
        // 0x20000 leave it at 0x20100.
        m_address += static_cast<uint32_t>(size);
        body = {in[0], STATUS_CMD_OK};
        break;
    }
    case CMD_READ_FLASH_ISP:
    {
        size_t size = SizeOf(in);
        // The data stands between two status bytes: reading 256 bytes gives a body of 259.
        body = {in[0], STATUS_CMD_OK};
        for (size_t i = 0; i < size; ++i)
        {
            body.push_back(readBack(uint64_t(m_address) + i));
        }
        body.push_back(STATUS_CMD_OK);
        m_address += static_cast<uint32_t>(size);
        break;
    }
    default:
        body = {in[0], STATUS_CMD_FAILED};
        break;
    }
    Bytes answer = frame(number, message.seq, body);
    Millis delay = 2 * m_latency;
    // The repeat is an extra entry in the outbox; the first answer still follows below and, having
    // the shorter delay, goes out first unless m_repeatDelay is zero.
    if (number == m_repeatAt)
    {
        post(answer, delay + m_repeatDelay);
    }
    // While the outbox holds anything, even an answer without delay is queued, so that it cannot
    // overtake one that is due but not yet written.
    if (delay.count() == 0 && m_outbox.empty())
    {
        return answer;
    }
    post(answer, delay);
    return {};
}

// Caller holds m_mutex.
Bytes Stk500v2Target::frame(size_t number, uint8_t seq, const Bytes& body)
{
    Bytes out;
    out.reserve(5 + body.size() + 1);
    for (uint8_t byte : {uint8_t(MESSAGE_START), seq, static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(body.size() & 0xFF), uint8_t(TOKEN)})
    {
        out.push_back(byte);
    }
    for (uint8_t byte : body)
    {
        out.push_back(byte);
    }
    auto fault = m_faults.find(number);
    // The fields are altered before the checksum is worked out, so the frame still adds up and the
    // host has to notice the wrong field itself. Writing to out[6] relies on each body from
    // execute() having at least two bytes.
    if (fault != m_faults.end())
    {
        switch (fault->second)
        {
        case Fault::Start:
            out[0] = 0x00;
            break;
        case Fault::Sequence:
            out[1] ^= 0x40;
            break;
        case Fault::Length:
            // Announces 65535 bytes, while only the real body and the checksum follow.
            out[2] = 0xFF;
            out[3] = 0xFF;
            break;
        case Fault::Token:
            out[4] = 0x0F;
            break;
        case Fault::Command:
            out[5] ^= 0x80;
            break;
        case Fault::Status:
            out[6] = STATUS_CMD_FAILED;
            break;
        case Fault::Checksum:
            break;
        }
    }
    uint8_t sum = Sum(out, out.size());
    if (fault != m_faults.end() && fault->second == Fault::Checksum)
    {
        // Flipping some bits always gives a value other than the right one.
        sum ^= 0x5A;
    }
    out.push_back(sum);
    return out;
}
