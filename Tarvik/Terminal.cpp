#include "Terminal.h"

#include <cstdio>

#include "I2C_SerialDongle.h"
#include "LineSend.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "TargetText.h"

// Set before the reader thread exists; read by it.
static bool gTextOnly = false;

void TerminalSetTextOnly(bool textOnly)
{
    gTextOnly = textOnly;
}

StatePtrProxy StateLog(char ch)
{
    if (gTextOnly)
    {
        TargetTextShow(static_cast<uint8_t>(ch));
    }
    else
    {
        PKT_ProcessChar(static_cast<uint8_t>(ch), nullptr);
    }
    return StateLog;
}

static void PacketTextChar(uint8_t ch, void* /*userData*/)
{
    TargetTextShow(ch);
}

namespace
{

// The framing hands a packet over byte by byte. Its length byte tells where it ends, so the
// glue gathers the bytes and the packet leaves in one write: a command of the engine on the
// other thread can then never land inside it.
class PacketGatherer
{
  public:
    void Take(uint8_t ch)
    {
        if (m_command.Size() == 0 && ch != PKT_ETX)
        {
            // Not a packet (plain text through the same slot): nothing to gather.
            SendByte(ch);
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

  private:
    LineCommand m_command;
    size_t m_expected = 0;
};

thread_local PacketGatherer tGatherer;

} // namespace

// Traced as it is framed, and again where it goes out with the rest of the request: a debug
// log shows each byte of a dongle request twice, an engine's bytes once.
static void PacketSendChar(uint8_t ch, void* /*userData*/)
{
    TraceSentByte(ch);
    tGatherer.Take(ch);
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

void LogUnrecognizedChar(char ch, const char* label)
{
    LogError("Unrecognized character received: 0x%02x while waiting for %s\n",
             static_cast<uint8_t>(ch), label);
}
