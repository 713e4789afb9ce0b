// A board's terminal: what the target sends outside a download is shown (plain text in bright
// green, through TargetText.h) and decoded (framed packets, for the I2C dongle). The framing
// module's three slots are connected once to the program's glue, which finds the board's
// terminal or line through the userData each call carries. A target that speaks no framing (a
// sketch) can have its output taken as text only.
#pragma once

#include <cstdint>
#include <string>

#include "LineSend.h"
#include "PKT_Packet.h"

class BoardLog;
class TargetText;

class Terminal
{
  public:
    Terminal(BoardLog& log, TargetText& text) : m_log(log), m_text(text) {}
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // --text: the target's output is text only. No byte goes to the framing decoder, so a 0x83
    // is just a byte (UTF-8 text holds it: "у" is D1 83), and the text is shown in runs. Set
    // before the reader thread starts.
    void SetTextOnly(bool textOnly) { m_textOnly = textOnly; }

    // The logging state: hands every byte to the framing decoder, or, for text only, straight
    // to the target text.
    void StateLog(char ch);

    // While held, what comes is kept back: a search for the bootloader's rate and protocol sees
    // garbage at every wrong rate, and the answers of another protocol's bootloader, which are
    // no text to show; what came during the attempt that found the bootloader is the
    // application's, at the right rate (the engine releases it as the bootloader answers).
    // Release shows what was kept, Drop forgets it; both end the hold, and do nothing without
    // one.
    void Hold();
    void Release();
    void Drop();

    // "Unrecognized character received: 0x%02x while waiting for <label>", as an error line.
    void LogUnrecognizedChar(char ch, const char* label);

    TargetText& Text() { return m_text; }
    BoardLog& Log() { return m_log; }
    // How many packets failed their CRC on this line.
    uint8_t CrcFailures() const { return m_framing.crcFailures; }

  private:
    BoardLog& m_log;
    TargetText& m_text;
    bool m_textOnly = false;
    bool m_holding = false;
    std::string m_held; // at most kHeldLimit bytes: the newest are what counts
    PKT_Receiver m_framing;
};

// The dongle's requests onto a board's line. The framing hands a packet over byte by byte; its
// length byte tells where it ends, so the bytes are gathered and the packet leaves in one write:
// a command of the engine on the other thread can then never land inside it. What the dongle
// sends goes through it when the dongle is given it as its packets' userData.
class PacketLine
{
  public:
    explicit PacketLine(LineSend& line) : m_line(line), m_command(line) {}
    PacketLine(const PacketLine&) = delete;
    PacketLine& operator=(const PacketLine&) = delete;

    void Take(uint8_t ch);

  private:
    LineSend& m_line;
    LineCommand m_command;
    size_t m_expected = 0;
};

// Points the framing module's slots at the program's glue: target text to the terminal given as
// the receiver's userData, framed bytes to the PacketLine given as the sender's userData (each
// packet in one write), received packets to the dongle.
void InstallFramingGlue();
