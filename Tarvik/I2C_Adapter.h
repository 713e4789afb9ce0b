// An I2C bus master: its own address, block read, block write and process call.
#pragma once

#include <cstdint>

class I2C_Adapter
{
  public:
    // A length and caller-owned bytes: data to send, or room for a reply.
    struct Buffer
    {
        uint8_t dataLen;
        uint8_t* data;
    };

    // Receives the verified packets that are not the awaited response: `packet` holds the
    // packet's whole payload (its type byte first), valid for the length of the call.
    class Callback
    {
      public:
        virtual ~Callback() {}
        virtual void PacketReceived(const Buffer* packet) = 0;
    };

    // The read/write bit of an I2C address byte.
    enum SlaveReadWrite
    {
        SlaveWrite = 0,
        SlaveRead = 1,
    };

    I2C_Adapter() : m_callback(nullptr) {}
    virtual ~I2C_Adapter() {}

    virtual bool GetI2CAddress(uint8_t* masterAddr) = 0;
    virtual bool Read(uint8_t slaveAddr, uint8_t cmd, Buffer* buf, unsigned maxLen) = 0;
    virtual bool Write(uint8_t slaveAddr, uint8_t cmd, const Buffer* buf) = 0;
    virtual bool Call(uint8_t slaveAddr, uint8_t cmd, const Buffer* writeBuf, Buffer* readBuf,
                      unsigned maxLen) = 0;

    void SetCallback(Callback* callback) { m_callback = callback; }

  protected:
    Callback* m_callback;

  private:
    I2C_Adapter(const I2C_Adapter&);
    I2C_Adapter& operator=(const I2C_Adapter&);
};
