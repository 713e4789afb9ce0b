#include "LineSend.h"

#include <cstring>

#include "BoardLog.h"
#include "HexDump.h"
#include "Log.h"
#include "SerialPort.h"

LineSend::LineSend(SerialPort& port, BoardLog& log) : m_port(port), m_log(log) {}

void LineSend::WriteLocked(const void* data, size_t count)
{
    m_port.WriteAll(data, count);
}

void LineSend::TraceData(const void* data, size_t count)
{
    if (gDebug)
    {
        DumpMem(m_log, "Send", 0, data, static_cast<uint32_t>(count));
    }
}

void LineSend::TraceSentByte(uint8_t ch)
{
    if (gDebug)
    {
        m_log.Print("Sending: 0x%02x\n", ch);
    }
}

void LineSend::SendByte(uint8_t ch)
{
    TraceSentByte(ch);
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteLocked(&ch, 1);
}

void LineSend::SendData(const void* buf, size_t bytesToWrite)
{
    TraceData(buf, bytesToWrite);
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteLocked(buf, bytesToWrite);
}

void LineSend::SendKey(uint8_t key)
{
    enum
    {
        SENT,
        HELD,
        DROPPED_GONE,
        DROPPED_FULL,
    } what;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool firstDrop = !m_dropNoted;
        if (m_holding && m_heldCount < kHeldKeysLimit)
        {
            what = HELD;
            m_held[m_heldCount++] = key;
        }
        else if (m_holding)
        {
            what = DROPPED_FULL;
            m_dropNoted = true;
        }
        else if (m_port.IsDetached())
        {
            what = DROPPED_GONE;
            m_dropNoted = true;
        }
        else
        {
            what = SENT;
            WriteLocked(&key, 1);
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
        m_log.Print("\nThe port is gone: keys typed until it is back are dropped\n");
    }
    else
    {
        m_log.Print("\nMore than %zu keys typed during the download: the rest are dropped\n",
                    kHeldKeysLimit);
    }
}

void LineSend::HoldKeys(bool hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (hold == m_holding)
    {
        return;
    }
    m_holding = hold;
    if (!hold)
    {
        if (m_heldCount > 0 && !m_port.IsDetached())
        {
            WriteLocked(m_held, m_heldCount);
        }
        m_heldCount = 0;
        m_dropNoted = false;
    }
}

bool LineSend::KeysHeld()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holding;
}

void LineSend::PortGone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldCount = 0;
    m_dropNoted = false;
}

uint32_t LineSend::TimeMs(uint32_t bytes) const
{
    // Ten bits a character: start, eight data bits, stop.
    uint32_t rate = m_port.BaudRate();
    if (rate == 0)
    {
        rate = 38400;
    }
    return uint32_t((uint64_t(bytes) * 10 * 1000 + rate - 1) / rate);
}

void LineCommand::Append(const void* data, size_t count)
{
    // Commands are built by the engines from fixed sizes well inside the capacity; a bigger
    // one is a fault of the program, and sending part of it would confuse the bootloader.
    if (m_size + count > CAPACITY)
    {
        m_line.Log().Error("Command of %zu bytes is too long for the line's buffer\n",
                           m_size + count);
        m_overflow = true;
        return;
    }
    memcpy(m_bytes + m_size, data, count);
    m_size += count;
}

void LineCommand::Byte(uint8_t ch)
{
    m_line.TraceSentByte(ch);
    Append(&ch, 1);
}

void LineCommand::Data(const void* data, size_t count)
{
    m_line.TraceData(data, count);
    Append(data, count);
}

void LineCommand::Send()
{
    std::lock_guard<std::mutex> lock(m_line.m_mutex);
    SendLocked();
}

bool LineCommand::SendUnlessHeld()
{
    std::lock_guard<std::mutex> lock(m_line.m_mutex);
    if (m_line.m_holding)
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
        m_line.WriteLocked(m_bytes, m_size);
    }
    Clear();
}

void LineCommand::Clear()
{
    m_size = 0;
    m_overflow = false;
}
