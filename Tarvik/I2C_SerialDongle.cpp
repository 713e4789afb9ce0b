#include "I2C_SerialDongle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Crc8.h"
#include "Log.h"

namespace
{

// Room left for data bytes in a Write or Call request: type, two address bytes, command,
// block count and the sender address take the other six payload bytes.
const unsigned kMaxRequestData = PKT_MAX_DATA - 6;

const int kWaitSeconds = 3;

// Lays a request out byte by byte. Every byte after the type is one of the I2C transaction's
// and goes into the running CRC, which the reply continues.
class RequestBuilder
{
  public:
    explicit RequestBuilder(PacketType type) : m_crc(0)
    {
        m_packet.len = 0;
        m_packet.crc = 0;
        m_packet.data[m_packet.len++] = static_cast<uint8_t>(type);
    }

    void Add(uint8_t byte)
    {
        m_packet.data[m_packet.len++] = byte;
        m_crc = Crc8(m_crc, byte);
    }

    void AddData(const uint8_t* data, unsigned count)
    {
        for (unsigned i = 0; i < count; i++)
        {
            Add(data[i]);
        }
    }

    // The CRC itself travels as the last byte and is not part of the running value.
    void AddCrc() { m_packet.data[m_packet.len++] = m_crc; }

    uint8_t Crc() const { return m_crc; }
    const PKT_Packet* Packet() const { return &m_packet; }

  private:
    PKT_Packet m_packet;
    uint8_t m_crc;
};

uint8_t AddressByte(uint8_t slaveAddr, I2C_Adapter::SlaveReadWrite readWrite)
{
    return static_cast<uint8_t>((slaveAddr << 1) | readWrite);
}

// The block write that Write and Call both begin with: the slave addressed for writing, the
// command, the block count (the sender address and the data) and the sender address.
void AddBlockWrite(RequestBuilder& request, uint8_t slaveAddr, uint8_t cmd, uint8_t senderAddr,
                   const uint8_t* data, unsigned dataLen)
{
    request.Add(AddressByte(slaveAddr, I2C_Adapter::SlaveWrite));
    request.Add(cmd);
    request.Add(static_cast<uint8_t>(dataLen + 1));
    request.Add(senderAddr);
    request.AddData(data, dataLen);
}

unsigned LimitedDataLen(const char* operation, const I2C_Adapter::Buffer* buf)
{
    if (buf->dataLen <= kMaxRequestData)
    {
        return buf->dataLen;
    }
    // The limit a user can act on is the data that fits, not the packet's whole payload.
    LogError("I2C_SerialDongle::%s len (%d) is too big for packet (%d)\n", operation, buf->dataLen,
             static_cast<int>(kMaxRequestData));
    return kMaxRequestData;
}

} // namespace

I2C_SerialDongle::I2C_SerialDongle()
    : m_haveSemaphore(false), m_dongleAddr(0), m_requestNotSent(false)
{
    m_response.m_responseType = NoPacket;
    m_response.m_partialCrc = 0;
    m_response.m_maxLen = 0;
    m_response.m_addr = 0;
    m_response.m_buf = nullptr;
    if (sem_init(&m_response.m_semaphore, 0, 0) != 0)
    {
        int err = errno;
        LogError("I2C_SerialDongle: call to sem_init failed: %s (%d)\n", strerror(err), err);
        return;
    }
    m_haveSemaphore = true;
}

I2C_SerialDongle::~I2C_SerialDongle()
{
    if (m_haveSemaphore)
    {
        sem_destroy(&m_response.m_semaphore);
    }
}

bool I2C_SerialDongle::GetI2CAddress(uint8_t* masterAddr)
{
    RequestBuilder request(GetI2CAddrPacket);
    Buffer reply = {0, masterAddr};
    if (!WaitForResponse(request.Packet(), GetI2CAddrReplyPacket, 0, &reply, 1))
    {
        return false;
    }
    m_dongleAddr = *masterAddr;
    return true;
}

bool I2C_SerialDongle::Read(uint8_t slaveAddr, uint8_t cmd, Buffer* buf, unsigned maxLen)
{
    RequestBuilder request(ReadPacket);
    request.Add(AddressByte(slaveAddr, SlaveWrite));
    request.Add(cmd);
    request.Add(AddressByte(slaveAddr, SlaveRead));
    return WaitForResponse(request.Packet(), ReadReplyPacket, request.Crc(), buf,
                           static_cast<uint8_t>(maxLen));
}

bool I2C_SerialDongle::Write(uint8_t slaveAddr, uint8_t cmd, const Buffer* buf)
{
    unsigned dataLen = LimitedDataLen("Write", buf);
    RequestBuilder request(WritePacket);
    AddBlockWrite(request, slaveAddr, cmd, m_dongleAddr, buf->data, dataLen);
    request.AddCrc();
    m_requestNotSent = false;
    PKT_SendPacket(request.Packet(), m_packetLine);
    return true;
}

bool I2C_SerialDongle::Call(uint8_t slaveAddr, uint8_t cmd, const Buffer* writeBuf, Buffer* readBuf,
                            unsigned maxLen)
{
    unsigned dataLen = LimitedDataLen("Call", writeBuf);
    RequestBuilder request(CallPacket);
    AddBlockWrite(request, slaveAddr, cmd, m_dongleAddr, writeBuf->data, dataLen);
    request.Add(AddressByte(slaveAddr, SlaveRead));
    return WaitForResponse(request.Packet(), CallReplyPacket, request.Crc(), readBuf,
                           static_cast<uint8_t>(maxLen));
}

bool I2C_SerialDongle::WaitForResponse(const PKT_Packet* request, PacketType responseType,
                                       uint8_t partialCrc, Buffer* buf, uint8_t maxLen)
{
    // Registered before the first byte leaves, so that a fast reply always finds it. Without a
    // semaphore nothing is registered: no reply could be handed over.
    if (m_haveSemaphore)
    {
        RegisterResponse(responseType, partialCrc, buf, maxLen);
    }
    m_requestNotSent = false;
    PKT_SendPacket(request, m_packetLine);
    if (!m_requestNotSent && AwaitPost())
    {
        return true;
    }
    if (m_haveSemaphore)
    {
        AbandonResponse();
    }
    return false;
}

uint8_t I2C_SerialDongle::ReplySender() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_response.m_addr;
}

void I2C_SerialDongle::RegisterResponse(PacketType responseType, uint8_t partialCrc, Buffer* buf,
                                        uint8_t maxLen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the record is idle no reply can post, so whatever count is left is stale.
    DrainPosts();
    m_response.m_responseType = responseType;
    m_response.m_partialCrc = partialCrc;
    m_response.m_maxLen = maxLen;
    m_response.m_addr = 0;
    m_response.m_buf = buf;
}

bool I2C_SerialDongle::AwaitPost()
{
    // Whole seconds plus three: the wait lasts two to three seconds. On the monotonic clock, so
    // that a change of the wall clock neither cuts it short nor draws it out.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kWaitSeconds;
    deadline.tv_nsec = 0;

    printf("About to wait\n");
    fflush(stdout);
    int rc;
    int err;
    if (m_haveSemaphore)
    {
        // A signal (the continue after a stop, say) interrupts the wait, not the request.
        do
        {
            rc = sem_clockwait(&m_response.m_semaphore, CLOCK_MONOTONIC, &deadline);
            err = errno;
        } while (rc != 0 && err == EINTR);
    }
    else
    {
        rc = -1;
        err = EINVAL;
    }
    if (rc == 0)
    {
        // The reply was stored under the lock before the post; taking the lock once more makes
        // that order plain to the thread sanitizer too, which cannot see through a wait on the
        // monotonic clock.
        std::lock_guard<std::mutex> lock(m_mutex);
        return true;
    }

    printf("Finished waiting\n");
    fflush(stdout);
    if (err == ETIMEDOUT)
    {
        LogError("I2C_Dongle::WaitForResponse timeout waiting for response\n");
    }
    else
    {
        LogError("I2C_Dongle::WaitForResponse: error waiting for semaphore: %s (%d)\n",
                 strerror(err), err);
    }
    return false;
}

void I2C_SerialDongle::AbandonResponse()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_response.m_responseType = NoPacket;
        m_response.m_maxLen = 0;
        m_response.m_buf = nullptr;
    }
    // A reply accepted between the end of the wait and the lock above has posted; that post
    // must not complete the next request.
    DrainPosts();
}

void I2C_SerialDongle::DrainPosts()
{
    while (sem_trywait(&m_response.m_semaphore) == 0)
    {
    }
}

void I2C_SerialDongle::PacketReceived(const PKT_Packet* packet)
{
    if (packet->len == 0)
    {
        LogError("I2C_SerialDongle::PacketReceived: empty packet\n");
        return;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    uint8_t type = packet->data[0];
    bool awaited = m_response.m_responseType != NoPacket && type == m_response.m_responseType;
    uint8_t seed = awaited ? m_response.m_partialCrc : 0;

    // A one-byte payload has no block count; beyond len the packet holds no meaningful byte.
    uint8_t blockCount = packet->len >= 2 ? packet->data[1] : 0;
    if (blockCount + 3 != packet->len)
    {
        LogError("I2C_SerialDongle::PacketReceived Inconsistent packet length. Serial packetLen "
                 "= %d, i2c packetLen = %d (expecting %d)\n",
                 packet->len, blockCount, packet->len - 3);
        return;
    }

    uint8_t crc = Crc8(seed, blockCount);
    for (int i = 2; i <= blockCount + 1; i++)
    {
        crc = Crc8(crc, packet->data[i]);
    }
    uint8_t found = packet->data[blockCount + 2];
    if (found != crc)
    {
        LogError("I2C_SerialDongle::PacketReceived CRC failure. Found 0x%02x, expecting 0x%02x\n",
                 found, crc);
        return;
    }

    if (!awaited)
    {
        if (m_callback != nullptr)
        {
            uint8_t payload[PKT_MAX_DATA];
            memcpy(payload, packet->data, packet->len);
            Buffer received = {packet->len, payload};
            m_callback->PacketReceived(&received);
        }
        return;
    }
    AcceptResponse(packet, blockCount);
}

void I2C_SerialDongle::AcceptResponse(const PKT_Packet* packet, uint8_t blockCount)
{
    // A count of 0 leaves no room for the sender: its reply is type, count and CRC, so the byte
    // where a sender would be is the CRC. The reply still completes, with no sender and no data.
    if (blockCount == 0)
    {
        LogError("I2C_SerialDongle::PacketReceived packet len too small (%d). Needs to be at "
                 "least 1 to store address of sender\n",
                 0);
    }
    unsigned count = blockCount == 0 ? 0 : blockCount - 1u;
    if (count > m_response.m_maxLen)
    {
        LogError("I2C_SerialDongle::PacketReceived packet buffer too small. maxLen = %d, received "
                 "%d\n",
                 m_response.m_maxLen, static_cast<int>(count));
        count = m_response.m_maxLen;
    }
    m_response.m_addr = blockCount == 0 ? 0 : packet->data[2];
    Buffer* buf = m_response.m_buf;
    buf->dataLen = static_cast<uint8_t>(count);
    if (count > 0)
    {
        memcpy(buf->data, &packet->data[3], count);
    }

    m_response.m_responseType = NoPacket;
    m_response.m_buf = nullptr;
    sem_post(&m_response.m_semaphore);
}
