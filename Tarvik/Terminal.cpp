#include "Terminal.h"

#include <cstdio>

#include "BoardLog.h"
#include "I2C_SerialDongle.h"
#include "TargetText.h"

namespace
{

// What a search keeps back of an attempt: a screenful of the application's last words.
const size_t kHeldLimit = 4096;

} // namespace

void Terminal::Hold()
{
    m_holding = true;
    m_held.clear();
}

void Terminal::Release()
{
    if (!m_holding)
    {
        return;
    }
    m_holding = false;
    std::string held;
    held.swap(m_held);
    for (char ch : held)
    {
        StateLog(ch);
    }
}

void Terminal::Drop()
{
    m_holding = false;
    m_held.clear();
}

void Terminal::StateLog(char ch)
{
    if (m_holding)
    {
        if (m_held.size() == kHeldLimit)
        {
            m_held.erase(0, 1);
        }
        m_held += ch;
        return;
    }
    if (m_textOnly)
    {
        m_text.Show(static_cast<uint8_t>(ch));
    }
    else
    {
        PKT_ProcessChar(&m_framing, static_cast<uint8_t>(ch), this);
    }
}

void Terminal::LogUnrecognizedChar(char ch, const char* label)
{
    m_log.Error("Unrecognized character received: 0x%02x while waiting for %s\n",
                static_cast<uint8_t>(ch), label);
}

// Traced as it is framed, and again where it goes out with the rest of the request: a debug
// log shows each byte of a dongle request twice, an engine's bytes once.
void PacketLine::Take(uint8_t ch)
{
    m_line.TraceSentByte(ch);
    if (m_command.Size() == 0 && ch != PKT_ETX)
    {
        // Not a packet (plain text through the same slot): nothing to gather.
        m_line.SendByte(ch);
        return;
    }
    m_command.Byte(ch);
    if (m_command.Size() == 2)
    {
        m_expected = size_t(ch) + 4; // markers, length and CRC around the payload
    }
    if (m_command.Size() >= 2 && m_command.Size() == m_expected && !m_command.SendUnlessHeld())
    {
        // The key was taken before the download began; its request would land inside it.
        printf("Dongle request not sent: a download began; press the key again once it has "
               "ended\n");
        fflush(stdout);
        // Its sender must not wait for a reply to a request that never left.
        gSerialDongle.RequestNotSent();
    }
}

static void PacketTextChar(uint8_t ch, void* userData)
{
    Terminal* terminal = static_cast<Terminal*>(userData);
    if (terminal != nullptr)
    {
        terminal->Text().Show(ch);
    }
}

static void PacketSendChar(uint8_t ch, void* userData)
{
    PacketLine* line = static_cast<PacketLine*>(userData);
    if (line != nullptr)
    {
        line->Take(ch);
    }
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
