// The I2C serial dongle: an I2C bus master reached through framed packets on the serial line.
#pragma once

#include <cstdint>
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

    // Called on the reader thread for every packet that passed the framing's CRC.
    void PacketReceived(const PKT_Packet* packet);

private:
    I2C_SerialDongle(const I2C_SerialDongle&);
    I2C_SerialDongle& operator=(const I2C_SerialDongle&);

    // (the dongle module fills in the pending-response record and its private helpers)
};

extern I2C_SerialDongle gSerialDongle;
