// The I2C serial dongle: an I2C bus master reached through framed packets on the serial line.
#pragma once

#include <cstdint>
#include <mutex>
#include <semaphore.h>

#include "I2C_Adapter.h"
#include "PKT_Packet.h"
#include "PacketDef.h"

class I2C_SerialDongle : public I2C_Adapter
{
  public:
    I2C_SerialDongle();
    ~I2C_SerialDongle() override;

    bool GetI2CAddress(uint8_t* masterAddr) override;
    bool Read(uint8_t slaveAddr, uint8_t cmd, Buffer* buf, unsigned maxLen) override;
    bool Write(uint8_t slaveAddr, uint8_t cmd, const Buffer* buf) override;
    bool Call(uint8_t slaveAddr, uint8_t cmd, const Buffer* writeBuf, Buffer* readBuf,
              unsigned maxLen) override;

    // The dongle's own address, once GetI2CAddress has obtained it; 0 before.
    uint8_t Address() const { return m_dongleAddr; }

    // The sender named by the last accepted reply: 0 while a request waits, and for a reply
    // that named none (a block count of 0).
    uint8_t ReplySender() const;

    // For the line's glue, on the thread that sends the request, while it sends: the request
    // was dropped, not sent, since a download began on the line meanwhile. The operation then
    // ends at once with false instead of waiting for a reply that cannot come.
    void RequestNotSent() { m_requestNotSent = true; }
    // Whether the request of the last operation was dropped so (see RequestNotSent): nothing
    // reached the dongle, and the caller may try again once the download has ended.
    bool LastRequestNotSent() const { return m_requestNotSent; }

    // What its requests are sent with: the userData that the framing's send slot gets for each of
    // their bytes (the program's glue takes it for the line to write to). Set before any request.
    void SetPacketLine(void* packetLine) { m_packetLine = packetLine; }

    // Called on the reader thread for every packet that passed the framing's CRC. A callback
    // set with SetCallback runs on that thread with the pending-response lock held, so it must
    // not start a dongle operation of its own.
    void PacketReceived(const PKT_Packet* packet);

  private:
    I2C_SerialDongle(const I2C_SerialDongle&);
    I2C_SerialDongle& operator=(const I2C_SerialDongle&);

    // The reply that the main thread waits for. Idle while m_responseType is NoPacket; then
    // m_buf is null, so nothing can write into a buffer whose owner has gone.
    struct Response
    {
        PacketType m_responseType;
        uint8_t m_partialCrc; // CRC-8 over the request's I2C bytes: the seed of its reply's CRC
        uint8_t m_maxLen;
        uint8_t m_addr; // sender of the last accepted reply
        Buffer* m_buf;
        sem_t m_semaphore; // posted once for each accepted reply
    };

    // Registers the awaited reply, sends the request and waits up to three seconds for it.
    bool WaitForResponse(const PKT_Packet* request, PacketType responseType, uint8_t partialCrc,
                         Buffer* buf, uint8_t maxLen);
    void RegisterResponse(PacketType responseType, uint8_t partialCrc, Buffer* buf, uint8_t maxLen);
    bool AwaitPost();
    void AbandonResponse();
    void DrainPosts();
    void AcceptResponse(const PKT_Packet* packet, uint8_t blockCount);

    // Guards m_response between the main thread and the reader thread.
    mutable std::mutex m_mutex;
    Response m_response;
    bool m_haveSemaphore;
    // Written by GetI2CAddress and read by Write and Call, all on the main thread.
    uint8_t m_dongleAddr;
    // Set while a request is sent, on the thread that sends it (the main thread).
    bool m_requestNotSent;
    void* m_packetLine = nullptr;
};

extern I2C_SerialDongle gSerialDongle;
