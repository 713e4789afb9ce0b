// The receive side of the packet framing with the dongle behind it: every verified packet goes
// to gSerialDongle.PacketReceived, as in the program. Inputs start with a three-byte header:
//
//   byte 0  what the dongle is doing (modulo 5): 0 nothing pending, 1 a Read pending, 2 a Call
//           pending, 3 a GetI2CAddress pending, 4 a Write sent first
//   byte 1  the room in the reply buffer (Read, Call)
//   byte 2  the number of data bytes the caller hands to Call or Write
//
// then the write data of Call or Write, then the bytes that arrive on the line. A pending
// request runs on a thread of its own, as the program's main thread; once the line's
// bytes are in, a well-formed reply completes it if nothing in the input did, so no input
// waits for the dongle's time-out. Caller buffers are heap blocks of their exact size, so a
// write or read past them is caught.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Crc8.h"
#include "DownloadImage.h"
#include "Engine.h"
#include "FuzzSupport.h"
#include "I2C_SerialDongle.h"
#include "Terminal.h"

namespace
{

enum Mode
{
    NothingPending,
    ReadPending,
    CallPending,
    AddressPending,
    WriteFirst,
    ModeCount
};

// The request as it went out on the line, gathered by the send slot.
std::vector<uint8_t> gSentBytes;
std::atomic<bool> gRequestSent(false);

void CaptureSentByte(uint8_t ch, void* /*userData*/)
{
    gSentBytes.push_back(ch);
    // Marker, length, payload, CRC, marker: a 0x82 inside the payload is not the end.
    if (gSentBytes.size() >= 2 && gSentBytes.size() == gSentBytes[1] + 4u)
    {
        gRequestSent.store(true, std::memory_order_release);
    }
}

// The program's main thread, which makes the dongle requests: one thread for the whole run,
// since starting a thread per input would cost more than the input itself.
class RequesterThread
{
  public:
    RequesterThread() : m_thread([this] { Serve(); }) {}

    void Run(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_job = std::move(job);
        m_busy = true;
        m_changed.notify_all();
    }

    void Join()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
    }

  private:
    void Serve()
    {
        for (;;)
        {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_busy; });
                job = std::move(m_job);
            }
            job();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_job;
    bool m_busy = false;
    std::thread m_thread;
};

RequesterThread* gRequester;

void IgnoreTextChar(uint8_t /*ch*/, void* /*userData*/) {}

void DeliverToDongle(PKT_Packet* packet, void* /*userData*/)
{
    gSerialDongle.PacketReceived(packet);
}

void WaitForRequest()
{
    while (!gRequestSent.load(std::memory_order_acquire))
    {
        std::this_thread::yield();
    }
}

// The partial CRC of the request that went out: over the I2C bytes, the payload after its type.
uint8_t SentPartialCrc()
{
    uint8_t crc = 0;
    size_t payloadLen = gSentBytes.size() >= 2 ? gSentBytes[1] : 0;
    for (size_t i = 3; i < 2 + payloadLen && i < gSentBytes.size(); i++)
    {
        crc = Crc8(crc, gSentBytes[i]);
    }
    return crc;
}

// Completes the pending request with a reply of no data bytes; a no-op if it is no longer
// pending (the packet is then not the awaited one and is dropped).
void CompletePending(PacketType replyType, bool withPartialCrc)
{
    uint8_t seed = withPartialCrc ? SentPartialCrc() : 0;
    PKT_Packet reply;
    memset(&reply, 0, sizeof reply);
    reply.len = 4;
    reply.data[0] = static_cast<uint8_t>(replyType);
    reply.data[1] = 1;    // block count: the sender address alone
    reply.data[2] = 0x10; // sender address
    reply.data[3] = Crc8(Crc8(seed, reply.data[1]), reply.data[2]);
    gSerialDongle.PacketReceived(&reply);
}

// A heap block of exactly `size` bytes (a copy of `from` unless that is null).
uint8_t* ExactCopy(const uint8_t* from, size_t size)
{
    uint8_t* block = static_cast<uint8_t*>(malloc(size));
    if (from != nullptr && size > 0)
    {
        memcpy(block, from, size);
    }
    return block;
}

// The receiver of the line, as a board's terminal keeps it; back to its start for each input.
PKT_Receiver gReceiver;

void FeedLine(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; i++)
    {
        PKT_ProcessChar(&gReceiver, data[i], nullptr);
    }
}

void RunPending(Mode mode, uint8_t maxLen, const uint8_t* writeData, uint8_t writeLen,
                const uint8_t* line, size_t lineSize)
{
    uint8_t* replyData = ExactCopy(nullptr, mode == AddressPending ? 1 : maxLen);
    uint8_t* callData = ExactCopy(writeData, writeLen);
    I2C_Adapter::Buffer replyBuf = {0, replyData};
    I2C_Adapter::Buffer callBuf = {writeLen, callData};

    bool completed = false;
    gRequester->Run(
        [&]
        {
            switch (mode)
            {
            case ReadPending:
                completed = gSerialDongle.Read(0x34, 0xC0, &replyBuf, maxLen);
                break;
            case CallPending:
                completed = gSerialDongle.Call(0x34, 0xC1, &callBuf, &replyBuf, maxLen);
                break;
            default:
                completed = gSerialDongle.GetI2CAddress(replyData);
                break;
            }
        });
    WaitForRequest();
    FeedLine(line, lineSize);
    PacketType replyType = mode == ReadPending   ? ReadReplyPacket
                           : mode == CallPending ? CallReplyPacket
                                                 : GetI2CAddrReplyPacket;
    CompletePending(replyType, mode != AddressPending);
    gRequester->Join();
    // Whatever came before it on the line, a well-formed reply completes the request.
    if (!completed)
    {
        abort();
    }
    free(callData);
    free(replyData);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    SilenceProgramOutput();
    PKT_TextChar = IgnoreTextChar;
    PKT_SendChar = CaptureSentByte;
    PKT_PacketReceived = DeliverToDongle;
    gRequester = new RequesterThread;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t header[3] = {0, 0, 0};
    size_t headerLen = size < 3 ? size : 3;
    memcpy(header, data, headerLen);
    data += headerLen;
    size -= headerLen;

    Mode mode = static_cast<Mode>(header[0] % ModeCount);
    uint8_t maxLen = header[1];
    uint8_t writeLen = header[2] < size ? header[2] : static_cast<uint8_t>(size);
    const uint8_t* writeData = data;
    if (mode == CallPending || mode == WriteFirst)
    {
        data += writeLen;
        size -= writeLen;
    }
    else
    {
        writeLen = 0;
    }

    gReceiver = PKT_Receiver{};
    gSentBytes.clear();
    gRequestSent.store(false);
    switch (mode)
    {
    case NothingPending:
        FeedLine(data, size);
        break;
    case WriteFirst:
    {
        uint8_t* copy = ExactCopy(writeData, writeLen);
        I2C_Adapter::Buffer buf = {writeLen, copy};
        gSerialDongle.Write(0x34, 0xC2, &buf);
        free(copy);
        FeedLine(data, size);
        break;
    }
    default:
        RunPending(mode, maxLen, writeData, writeLen, data, size);
        break;
    }
    return 0;
}
