// Finding the rate a target's application talks at from what it sends: the port is read at one
// candidate rate after another until what arrives reads as text with line ends, or as framed
// packets with a good CRC. A target that says nothing is no evidence either way: until it is
// heard, the finder stays at the rate it started at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The candidates in the order they are tried: the rates sketches use most come first.
extern const uint32_t kTerminalRateCandidates[11];

enum class TerminalRateStep
{
    Listen, // not enough evidence yet: keep reading at Rate()
    Next,   // what came at the last rate is garbage: put the port at Rate() now
    Found,  // Rate() is right: put the port at it, show FoundBytes(), then carry on as usual
    GiveUp, // no candidate reads as text: put the port back at Rate(), the rate it started at
};

class TerminalRateFinder
{
  public:
    // `startRate`: the rate the port is at already (the download's); it is tried first, and it
    // is where the port goes back to when no candidate reads as text. `marked`: the port marks
    // framing and parity errors (PARMRK without IGNPAR): such a byte X arrives as 0xFF 0x00 X,
    // and a real 0xFF as 0xFF 0xFF.
    // `nowMs`: the time on a clock that never jumps (NowMs of Clock.h), as with Take.
    TerminalRateFinder(uint32_t startRate, bool marked, uint64_t nowMs);

    // The rate the port is to be at.
    uint32_t Rate() const { return m_order[m_current]; }

    // Takes the bytes read at Rate() by `nowMs` and says what to do; also called with none when
    // LeftMs has run out. Not called again after Found or GiveUp.
    TerminalRateStep Take(const uint8_t* bytes, size_t count, uint64_t nowMs);

    // How long the caller may wait for bytes before it calls Take without any: -1 for as long as
    // it likes. A rate that hears nothing while the target has been heard at another is given up.
    int64_t LeftMs(uint64_t nowMs) const;

    // After Found: what arrived at the found rate, unmarked, from the first whole line on (a
    // receiver that came in mid-frame makes garbage of the first bytes, not all of it bad).
    const std::vector<uint8_t>& FoundBytes() const { return m_found; }

    // One line, without its line end, on the try that the last Next, Found or GiveUp ended:
    // "Terminal rate 115200: 37 bytes, score -12: next".
    const std::string& Trace() const { return m_trace; }

    // The rates tried so far, each once, in the order they were first tried.
    const std::vector<uint32_t>& TriedRates() const { return m_triedRates; }

  private:
    bool HeardNothing() const;
    void NoteArrival(uint64_t nowMs);
    bool IsGarbage(int bad, int badFromIdle) const;
    TerminalRateStep ReadsAsText(bool byPacket, int score);
    TerminalRateStep ReadsAsGarbage(int score, const std::string& outcome);
    TerminalRateStep SwitchTo(size_t index, int score, const std::string& outcome);
    TerminalRateStep Settle(size_t index, int score, const std::string& outcome);
    void EndTry(int score, const std::string& outcome);
    size_t NextUntried();
    size_t UncheckedLookalike(size_t of) const;

    // The start rate, then the other candidates in their order, then rates only checked as
    // look-alikes of one that reads as text.
    std::vector<uint32_t> m_order;
    size_t m_searched = 0;       // the candidates among them
    std::vector<bool> m_tried;   // in this round
    std::vector<bool> m_checked; // as a look-alike of a rate that read as text, in this search
    size_t m_current = 0;
    bool m_marked;
    int m_rounds = 0;
    bool m_heardThisRound = false;
    uint64_t m_nowMs = 0;

    // The try at the current rate: everything read, as read, and when.
    std::vector<uint8_t> m_raw;
    uint64_t m_lastMs;                 // the try's start, then the last bytes' arrival
    bool m_cameMidway = false;         // the try's first bytes came while the line was busy
    size_t m_firstBurstEnd = SIZE_MAX; // where in m_raw the first pause came; none yet
    int m_bursts = 0;

    // The target's pace, whatever rate it was heard at.
    bool m_heard = false;
    uint64_t m_longestPauseMs = 0;

    // A rate that read as text while a rate whose text can look like its own was untried: it is
    // found once that one reads as garbage.
    bool m_checking = false;
    size_t m_textRate = 0;
    std::vector<uint8_t> m_textBytes;

    std::vector<uint8_t> m_found;
    std::string m_trace;
    std::vector<uint32_t> m_triedRates;
};

// Whether what a target sends reads as text at the rate the line is at, for a terminal that
// was given no rate of its own: a sketch that prints at 9600 on a line at 115200 makes bytes
// that are no text (0x00 with a framing error, stray control bytes, broken UTF-8). Read as the
// finder reads a try (text, line ends, packets with a good CRC, bad bytes) and judged a window
// of them at a time, so that a sketch's odd binary byte among its text is not enough.
class TextCheck
{
  public:
    // Takes the bytes as read from an unmarked port. True once a window of them has read as
    // garbage; from then on, always.
    bool Take(const uint8_t* bytes, size_t count);

  private:
    std::vector<uint8_t> m_pending; // what comes after the last whole token
    size_t m_tokens = 0;            // in the window so far
    size_t m_bad = 0;
    size_t m_settling = 0; // bytes before the first window
    bool m_garbage = false;
};
