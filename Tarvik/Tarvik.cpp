// The program's shared core: the reader thread, the send functions, the glue between the
// framing module and the rest, and the shared download state.
#include "Tarvik.h"

#include <cerrno>
#include <cstring>

#include "Console.h"
#include "I2C_SerialDongle.h"
#include "Log.h"
#include "Engine.h"
#include "PKT_Packet.h"
#include "SerialPort.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"

// The two global objects, defined together so that the port is built first and the dongle,
// which may report a failure of its own while it is built, second.
SerialPort gSerialPort;
I2C_SerialDongle gSerialDongle;

bool gMegaLoad = false;
bool gDongle = false;

DeviceInfo gDeviceInfo = {};
uint32_t gRetryCount = 0;
uint8_t gSerialDongleAddr = 0;

enum
{
    READ_BLOCK_SIZE = 256
};

static bool IsPrintable(uint8_t ch)
{
    return ch >= 0x20 && ch <= 0x7E;
}

static void TraceReceivedByte(uint8_t ch)
{
    if (IsPrintable(ch))
    {
        Log("TVK-Rcvd: 0x%02x '%c'\n", ch, ch);
    }
    else
    {
        Log("TVK-Rcvd: 0x%02x '.'\n", ch);
    }
}

static StatePtr FirstState()
{
    if (gMegaLoad)
    {
        return StateDownload;
    }
    return StartSTK500();
}

// A device that is gone (a USB adapter pulled out, the far end of a pseudo-terminal closed)
// reads as end of file or fails for ever; reading on would only spin.
[[noreturn]] static void SerialPortLost()
{
    LogError("Lost the serial port: the device has gone away\n");
    ConsoleExit(1);
}

void* ReaderThread(void* param)
{
    SerialPort* port = static_cast<SerialPort*>(param);
    StatePtr state = nullptr;
    uint8_t block[READ_BLOCK_SIZE];

    Log("ReaderThread started\n");
    state = FirstState();
    for (;;)
    {
        size_t bytesRead = port->Read(block, sizeof block);
        if (bytesRead == 0)
        {
            if (port->LastReadLostDevice())
            {
                SerialPortLost();
            }
            continue;
        }
        for (size_t i = 0; i < bytesRead; ++i)
        {
            if (gDebug)
            {
                TraceReceivedByte(block[i]);
            }
            state = state(static_cast<char>(block[i]));
            if (state == nullptr)
            {
                state = StateLog;
            }
        }
    }
    return nullptr;
}

void SendByte(uint8_t ch)
{
    if (gDebug)
    {
        Log("Sending: 0x%02x\n", ch);
    }
    gSerialPort.Write(&ch, 1);
}

void SendData(const void* buf, size_t bytesToWrite)
{
    if (gDebug)
    {
        DumpMem("Send", 0, buf, static_cast<uint32_t>(bytesToWrite));
    }
    gSerialPort.Write(buf, bytesToWrite);
}

StatePtrProxy StateLog(char ch)
{
    PKT_ProcessChar(static_cast<uint8_t>(ch), nullptr);
    return StateLog;
}

StatePtrProxy StateDownload(char ch)
{
    if (ch == '>')
    {
        SendByte('<');
        gDeviceInfo = DeviceInfo{};
        return StateMegaDeviceId;
    }
    StateLog(ch);
    return StateDownload;
}

static void PacketTextChar(uint8_t ch, void* /*userData*/)
{
    Log("\x1b[1;32m%c\x1b[0m", ch);
}

static void PacketSendChar(uint8_t ch, void* /*userData*/)
{
    if (gDebug)
    {
        Log("Sending: 0x%02x\n", ch);
    }
    SendByte(ch);
}

static void PacketReceived(PKT_Packet* packet, void* /*userData*/)
{
    gSerialDongle.PacketReceived(packet);
}

void InstallFramingGlue()
{
    PKT_TextChar = PacketTextChar;
    PKT_SendChar = PacketSendChar;
    PKT_PacketReceived = PacketReceived;
}

static void DumpLine(const char* prefix, uint32_t address, const uint8_t* bytes, uint32_t count)
{
    LogLineLock line;
    Log("%s: %04x: ", prefix, address);
    for (uint32_t i = 0; i < 16; ++i)
    {
        if (i < count)
        {
            Log("%02X ", bytes[i]);
        }
        else
        {
            Log("   ");
        }
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        Log("%c", IsPrintable(bytes[i]) ? bytes[i] : '.');
    }
    Log("\n");
}

void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(inData);
    for (uint32_t byteOffset = 0; byteOffset < numBytes; byteOffset += 16)
    {
        uint32_t left = numBytes - byteOffset;
        DumpLine(prefix, address + byteOffset, bytes + byteOffset, left < 16 ? left : 16);
    }
}

void LogUnrecognizedChar(char ch, const char* label)
{
    LogError("Unrecognized character received: 0x%02x while waiting for %s\n",
             static_cast<uint8_t>(ch), label);
}
