#include "DongleKeys.h"

#include <cstdio>
#include <cstring>

#include "I2C_SerialDongle.h"
#include "LineSend.h"
#include "Log.h"

// The slave that the dongle test keys talk to.
static const uint8_t gSlaveAddr = 0x34;

enum
{
    TEST_TEXT_SIZE = 40,
    TEST_READ_SIZE = 40,
};

static void PrintReceived(const I2C_Adapter::Buffer& buf)
{
    // Exactly the bytes the reply carried: the buffer is not a terminated text.
    fwrite(buf.data, 1, buf.dataLen, stdout);
}

void DongleKeys::DongleRead()
{
    uint8_t readData[TEST_READ_SIZE];
    I2C_Adapter::Buffer readBuf = {0, readData};

    printf("Read\n");
    if (!gSerialDongle.Read(gSlaveAddr, 0xC0, &readBuf, sizeof readData) &&
        gSerialDongle.LastRequestNotSent())
    {
        return; // nothing was asked, so nothing was read; the line says so already
    }
    printf("Read: '");
    PrintReceived(readBuf);
    printf("'\n");
}

void DongleKeys::DongleWrite()
{
    char text[TEST_TEXT_SIZE];

    printf("Write\n");
    snprintf(text, sizeof text, "-w-%d-w-", m_counter++);
    printf("Call: Wrote: '%s'\n", text);
    fflush(stdout);
    // The text goes with its terminating zero.
    I2C_Adapter::Buffer writeBuf = {static_cast<uint8_t>(strlen(text) + 1),
                                    reinterpret_cast<uint8_t*>(text)};
    gSerialDongle.Write(gSlaveAddr, 0xC1, &writeBuf);
}

void DongleKeys::DongleCall()
{
    char text[TEST_TEXT_SIZE];
    uint8_t readData[TEST_READ_SIZE];
    I2C_Adapter::Buffer readBuf = {0, readData};

    printf("Call\n");
    snprintf(text, sizeof text, "-c-%d-c-", m_counter++);
    I2C_Adapter::Buffer writeBuf = {static_cast<uint8_t>(strlen(text) + 1),
                                    reinterpret_cast<uint8_t*>(text)};
    if (!gSerialDongle.Call(gSlaveAddr, 0xC2, &writeBuf, &readBuf, sizeof readData) &&
        gSerialDongle.LastRequestNotSent())
    {
        return;
    }
    printf("Call: Wrote: '%s', read '", text);
    PrintReceived(readBuf);
    printf("'\n");
}

enum class DongleAddress
{
    KNOWN,
    // The query was dropped unsent: a download began between the key and its request.
    NOT_ASKED,
    UNREACHABLE,
};

// The dongle's address is asked for at the first key, and again while it reads as 0. The
// dongle keeps the address it was told; there is no second copy of it here.
static DongleAddress EnsureDongleAddress()
{
    if (gSerialDongle.Address() != 0)
    {
        return DongleAddress::KNOWN;
    }
    uint8_t address = 0;
    if (!gSerialDongle.GetI2CAddress(&address))
    {
        if (gSerialDongle.LastRequestNotSent())
        {
            return DongleAddress::NOT_ASKED;
        }
        LogError("Unable to retrieve serial dongle i2c address\n");
        return DongleAddress::UNREACHABLE;
    }
    if (gVerbose)
    {
        Log("Serial Dongle i2c Address: 0x%02x\n", address);
    }
    return DongleAddress::KNOWN;
}

static bool IsTestKey(uint8_t key)
{
    return key == 'r' || key == 'w' || key == 'c';
}

bool DongleKeys::Handle(uint8_t key)
{
    // While a download runs the bootloader has the line: a dongle request would land in the
    // middle of the download, and its reply would never be decoded.
    if (m_line.KeysHeld())
    {
        if (IsTestKey(key))
        {
            printf("Key '%c' refused: a download is under way; press it again once it has "
                   "ended\n",
                   key);
            fflush(stdout);
        }
        else
        {
            m_line.SendKey(key);
        }
        return true;
    }
    DongleAddress address = EnsureDongleAddress();
    if (address == DongleAddress::UNREACHABLE)
    {
        return false;
    }
    // A download that began just now has the line, as above: a test key waits to be pressed
    // again, any other key goes to the target (held until the download has ended).
    if (address == DongleAddress::NOT_ASKED && IsTestKey(key))
    {
        return true;
    }
    switch (key)
    {
    case 'r':
        DongleRead();
        break;
    case 'w':
        DongleWrite();
        break;
    case 'c':
        DongleCall();
        break;
    default:
        m_line.SendKey(key);
        break;
    }
    fflush(stdout);
    return true;
}
