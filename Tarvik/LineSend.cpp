#include "LineSend.h"

#include <cstring>
#include <mutex>

#include "HexDump.h"
#include "Log.h"
#include "SerialPort.h"

namespace
{

// Held keys: enough for what a person types during a download, many times over.
const size_t kHeldKeysLimit = 4096;

// Serialises the writes of the two threads; guards the hold below.
std::mutex gLineMutex;
bool gHolding = false;
bool gPortGone = false;
uint8_t gHeld[kHeldKeysLimit];
size_t gHeldCount = 0;
bool gDropNoted = false;

void WriteLocked(const void* data, size_t count)
{
    gSerialPort.WriteAll(data, count);
}

void TraceData(const void* data, size_t count)
{
    if (gDebug)
    {
        DumpMem("Send", 0, data, static_cast<uint32_t>(count));
    }
}

} // namespace

void TraceSentByte(uint8_t ch)
{
    if (gDebug)
    {
        Log("Sending: 0x%02x\n", ch);
    }
}

void SendByte(uint8_t ch)
{
    TraceSentByte(ch);
    std::lock_guard<std::mutex> lock(gLineMutex);
    WriteLocked(&ch, 1);
}

void SendData(const void* buf, size_t bytesToWrite)
{
    TraceData(buf, bytesToWrite);
    std::lock_guard<std::mutex> lock(gLineMutex);
    WriteLocked(buf, bytesToWrite);
}

void LineCommand::Append(const void* data, size_t count)
{
    // Commands are built by the engines from fixed sizes well inside the capacity; a bigger
    // one is a fault of the program, and sending part of it would confuse the bootloader.
    if (m_size + count > CAPACITY)
    {
        LogError("Command of %zu bytes is too long for the line's buffer\n", m_size + count);
        m_overflow = true;
        return;
    }
    memcpy(m_bytes + m_size, data, count);
    m_size += count;
}

void LineCommand::Byte(uint8_t ch)
{
    TraceSentByte(ch);
    Append(&ch, 1);
}

void LineCommand::Data(const void* data, size_t count)
{
    TraceData(data, count);
    Append(data, count);
}

void LineCommand::Send()
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    SendLocked();
}

bool LineCommand::SendUnlessHeld()
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    if (gHolding)
    {
        Clear();
        return false;
    }
    SendLocked();
    return true;
}

void LineCommand::SendLocked()
{
    // A command cut short would confuse the bootloader: one that did not fit is not sent.
    if (!m_overflow)
    {
        WriteLocked(m_bytes, m_size);
    }
    Clear();
}

void LineCommand::Clear()
{
    m_size = 0;
    m_overflow = false;
}

void SendConsoleKey(uint8_t key)
{
    enum
    {
        SENT,
        HELD,
        DROPPED_GONE,
        DROPPED_FULL,
    } what;
    {
        std::lock_guard<std::mutex> lock(gLineMutex);
        bool firstDrop = !gDropNoted;
        if (gPortGone)
        {
            what = DROPPED_GONE;
            gDropNoted = true;
        }
        else if (!gHolding)
        {
            what = SENT;
            WriteLocked(&key, 1);
        }
        else if (gHeldCount < kHeldKeysLimit)
        {
            what = HELD;
            gHeld[gHeldCount++] = key;
        }
        else
        {
            what = DROPPED_FULL;
            gDropNoted = true;
        }
        if (what == SENT || what == HELD || !firstDrop)
        {
            return;
        }
    }
    // Noted once per hold or loss, and outside the lock: a log blocked on a full pipe must not
    // hold up the engine's next command.
    if (what == DROPPED_GONE)
    {
        Log("\nThe port is gone: keys typed until it is back are dropped\n");
    }
    else
    {
        Log("\nMore than %zu keys typed during the download: the rest are dropped\n",
            kHeldKeysLimit);
    }
}

void LineHoldKeys(bool hold)
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    if (hold == gHolding)
    {
        return;
    }
    gHolding = hold;
    if (!hold)
    {
        if (gHeldCount > 0 && !gPortGone)
        {
            WriteLocked(gHeld, gHeldCount);
        }
        gHeldCount = 0;
        gDropNoted = false;
    }
}

bool LineKeysHeld()
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    return gHolding;
}

void LineSetPortGone(bool gone)
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    gPortGone = gone;
    gDropNoted = false;
    if (gone)
    {
        gHeldCount = 0;
    }
}

uint32_t LineTimeMs(uint32_t bytes)
{
    // Ten bits a character: start, eight data bits, stop.
    uint32_t rate = gSerialPort.BaudRate();
    if (rate == 0)
    {
        rate = 38400;
    }
    return uint32_t((uint64_t(bytes) * 10 * 1000 + rate - 1) / rate);
}

void LineSendReset()
{
    std::lock_guard<std::mutex> lock(gLineMutex);
    gHolding = false;
    gPortGone = false;
    gHeldCount = 0;
    gDropNoted = false;
}
