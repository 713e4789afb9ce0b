// A receiver at the wrong rate still makes bytes of the line, but not text: one much faster than
// the sender sees each start bit as a 0x00 with a framing error, one much slower samples a few
// bits of several frames into one byte, and one a little off gets the low bits right and the
// high ones wrong, which turns ASCII into bytes above 0x7F that are not UTF-8. So a try is read
// as a string of tokens: printable characters (ASCII and whole UTF-8 sequences), line ends,
// packets with a good CRC, and bad bytes (marked errors, stray control characters, broken
// UTF-8). A receiver at the right rate that came in mid-frame also makes a few bad bytes until
// it falls into step, and from then on none: only what follows the last bad byte is evidence
// for a rate.

#include "TerminalRate.h"

#include <algorithm>
#include <cstdint>

#include "Crc8.h"
#include "PKT_Packet.h"

const uint32_t kTerminalRateCandidates[11] = {9600, 115200, 57600,   38400,  19200, 250000,
                                              4800, 2400,   1000000, 500000, 230400};

namespace
{

// Rates that are not searched for but checked as look-alikes (see TextCanPassFor): a UART at
// 500000 or 1000000 makes letters of the digits sent at these.
const uint32_t kCheckedOnly[] = {460800, 921600};

// A receiver at the right rate makes no bad byte of a burst that begins on an idle line: there
// the first falling edge is a start bit. One put to the right rate while a frame is on the line
// can take a data bit for a start bit and stay out of step until the burst ends, so the first
// burst of a try that began midway is forgiven its bad bytes, up to this many for a line that
// never pauses: garbage reaches it at once.
const int kMidwayBadLimit = 16;
// What the bytes since the last bad one must hold for a rate to be found: whole lines with this
// many printable bytes in all. A receiver far slower than a sender that never pauses samples
// the line's bits into bytes of its own, and now and then a few of them are printable and a
// line end.
const size_t kTextBytes = 16;
// A try that decides nothing in this many bytes is given up, and so is one without a whole line
// in this many bursts: a sketch's lines end within a burst or two, and a receiver that makes
// clean bytes of the wrong rate without a line end will not make one later.
const size_t kMaxTryBytes = 1024;
const int kMaxTryBursts = 4;
// Each round tries every candidate once: a receiver that comes into a burst midway, or stays out
// of step on a stream without pauses, can miss its right rate in one round.
const int kRounds = 3;
// A try whose bytes stop for this long has seen a pause on the line: the next frame starts on
// an idle line. Longer than a USB adapter holds bytes back (16 ms), shorter than a sketch's
// usual pause between lines.
const uint64_t kPauseMs = 25;
// A try that hears nothing is given up after twice the longest pause the target has made, and
// no sooner than this; pauses longer than the cap are not waited for twice.
const uint64_t kDeafMinMs = 1500;
const uint64_t kPauseCapMs = 5000;

// A window of what the terminal shows is garbage when a third of its tokens are bad bytes: text
// at the right rate makes none, a sketch's odd binary byte few. Small, since a fast sketch on a
// slow line makes only a few bytes of each of its lines. A terminal that comes into the middle of
// a packet makes bad bytes of the rest of it (a line end among them, too): the windows begin
// after the first packet, or after as many bytes as the longest packet holds.
const size_t kTextCheckWindow = 16;
const size_t kTextCheckBadPerTokens = 3;
const size_t kTextCheckSettleBytes = PKT_MAX_DATA + 4;

const int kPrintableScore = 1;
const int kPacketScore = 8;
const int kBadScore = -4;

struct Received
{
    uint8_t value;
    bool error;   // a framing or parity error, as the port marked it
    size_t rawAt; // where it begins in what was read
};

// A mark cut off at the end of what has come is left for the next bytes.
std::vector<Received> Unmark(const std::vector<uint8_t>& raw, bool marked)
{
    std::vector<Received> out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();)
    {
        if (!marked || raw[i] != 0xFF)
        {
            out.push_back({raw[i], false, i});
            i += 1;
        }
        else if (i + 1 >= raw.size())
        {
            break;
        }
        else if (raw[i + 1] == 0xFF)
        {
            out.push_back({0xFF, false, i});
            i += 2;
        }
        else if (raw[i + 1] != 0x00)
        {
            // No marking port sends this: the 0xFF is as broken as a marked byte.
            out.push_back({0xFF, true, i});
            i += 1;
        }
        else if (i + 2 >= raw.size())
        {
            break;
        }
        else
        {
            out.push_back({raw[i + 2], true, i});
            i += 3;
        }
    }
    return out;
}

enum class Kind
{
    Printable,
    LineEnd,
    Packet,
    Bad,
};

struct Token
{
    Kind kind;
    size_t begin; // index in the received bytes
    size_t end;   // just past the token
};

// A sequence (or packet) that the bytes so far end inside of, and that may still be whole.
const int kUnfinished = -1;

// Bytes of the UTF-8 sequence that `lead` begins (0: none), and the range of its second byte,
// which rules out overlong forms, surrogates and code points beyond U+10FFFF.
int Utf8Length(uint8_t lead, uint8_t* low, uint8_t* high)
{
    *low = 0x80;
    *high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        return 2;
    }
    if (lead == 0xE0)
    {
        *low = 0xA0;
    }
    if (lead == 0xED)
    {
        *high = 0x9F;
    }
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        return 3;
    }
    if (lead == 0xF0)
    {
        *low = 0x90;
    }
    if (lead == 0xF4)
    {
        *high = 0x8F;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

int Utf8At(const std::vector<Received>& in, size_t at)
{
    uint8_t low;
    uint8_t high;
    int length = Utf8Length(in[at].value, &low, &high);
    for (int k = 1; k < length; ++k)
    {
        if (at + k >= in.size())
        {
            return kUnfinished;
        }
        const Received& next = in[at + k];
        if (next.error || next.value < (k == 1 ? low : 0x80) || next.value > (k == 1 ? high : 0xBF))
        {
            return 0;
        }
    }
    return length;
}

// 0x83, length, payload, CRC-8 over length and payload, 0x82.
int PacketAt(const std::vector<Received>& in, size_t at)
{
    if (at + 1 >= in.size())
    {
        return kUnfinished;
    }
    size_t length = in[at + 1].value;
    if (length > PKT_MAX_DATA)
    {
        return 0;
    }
    size_t total = length + 4;
    for (size_t k = 1; k < total; ++k)
    {
        if (at + k >= in.size())
        {
            return kUnfinished;
        }
        if (in[at + k].error)
        {
            return 0;
        }
    }
    uint8_t crc = Crc8(0, static_cast<uint8_t>(length));
    for (size_t k = 0; k < length; ++k)
    {
        crc = Crc8(crc, in[at + 2 + k].value);
    }
    bool whole = in[at + 2 + length].value == crc && in[at + 3 + length].value == PKT_STX;
    return whole ? static_cast<int>(total) : 0;
}

bool IsPrintableAscii(uint8_t ch)
{
    // Tabs and escape sequences (colours, a cleared screen) are a sketch's too.
    return (ch >= 0x20 && ch <= 0x7E) || ch == '\t' || ch == 0x1B;
}

// Up to a sequence or a packet that may still be whole when more bytes come.
std::vector<Token> Tokenize(const std::vector<Received>& in)
{
    std::vector<Token> tokens;
    for (size_t at = 0; at < in.size();)
    {
        const Received& r = in[at];
        int length = 1;
        Kind kind = Kind::Bad;
        if (r.error)
        {
            kind = Kind::Bad;
        }
        else if (r.value == '\n' || r.value == '\r')
        {
            kind = Kind::LineEnd;
        }
        else if (IsPrintableAscii(r.value))
        {
            kind = Kind::Printable;
        }
        else if (r.value >= 0x80)
        {
            int packet = r.value == PKT_ETX ? PacketAt(in, at) : 0;
            int sequence = Utf8At(in, at);
            if (packet == kUnfinished || sequence == kUnfinished)
            {
                break;
            }
            if (packet > 0)
            {
                kind = Kind::Packet;
                length = packet;
            }
            else if (sequence > 0)
            {
                kind = Kind::Printable;
                length = sequence;
            }
        }
        tokens.push_back({kind, at, at + static_cast<size_t>(length)});
        at += static_cast<size_t>(length);
    }
    return tokens;
}

struct Reading
{
    int score = 0;
    int bad = 0;
    int badFromIdle = 0;  // the bad bytes that begin in what was read from `idleFrom` on
    size_t cleanFrom = 0; // index in the received bytes where the bytes after the last bad begin
    size_t shownFrom = 0; // where the first whole line after the last bad byte begins
    int wholeLines = 0;   // since the last bad byte
    bool packet = false;  // a good packet since the last bad byte
    bool text = false;    // text since the last bad byte
};

// A line is whole when it began after a line end, or at the start of a try that began on an
// idle line and was clean from its first byte; the line a receiver fell into step in is only
// part of one.
Reading Read(const std::vector<Received>& in, const std::vector<Token>& tokens, bool startsWhole,
             size_t idleFrom)
{
    Reading reading;
    reading.shownFrom = startsWhole ? 0 : SIZE_MAX;
    bool lineIsWhole = startsWhole;
    size_t inLine = 0;
    size_t inWholeLines = 0;
    for (const Token& token : tokens)
    {
        switch (token.kind)
        {
        case Kind::Bad:
            reading.score += kBadScore;
            reading.bad += 1;
            reading.badFromIdle += in[token.begin].rawAt >= idleFrom ? 1 : 0;
            reading.cleanFrom = token.end;
            reading.shownFrom = SIZE_MAX;
            reading.packet = false;
            lineIsWhole = false;
            inLine = 0;
            inWholeLines = 0;
            reading.wholeLines = 0;
            break;
        case Kind::Printable:
            reading.score += kPrintableScore;
            inLine += token.end - token.begin;
            break;
        case Kind::LineEnd:
            reading.score += kPrintableScore;
            if (!lineIsWhole || reading.shownFrom == token.begin)
            {
                reading.shownFrom = token.end;
            }
            inWholeLines += lineIsWhole ? inLine : 0;
            reading.wholeLines += lineIsWhole && inLine > 0 ? 1 : 0;
            lineIsWhole = true;
            inLine = 0;
            break;
        case Kind::Packet:
            reading.score += kPacketScore;
            reading.packet = true;
            reading.shownFrom = std::min(reading.shownFrom, token.begin);
            break;
        }
    }
    reading.text = inWholeLines >= kTextBytes;
    return reading;
}

// A receiver at half the sender's rate (or a little off it) samples two frames into each byte, in
// step with them, and takes the first frame's stop bit for its bit 3: from digits and line ends
// it makes printable bytes and line ends, every one with bit 3 set. Text with no byte
// without it is not a sketch's.
bool IsHalfRateImage(const std::vector<Received>& in, size_t from)
{
    for (size_t i = from; i < in.size(); ++i)
    {
        if ((in[i].value & 0x08) == 0)
        {
            return false;
        }
    }
    return true;
}

// The whole try read again from its first byte, so that a sequence or a mark that the reads
// cut in two is judged whole. `shown` gets the bytes from the first whole line after the last
// bad one on: the line the receiver fell into step in can begin with bytes it made out of step
// that happen to be printable.
Reading ReadTry(const std::vector<uint8_t>& raw, bool marked, bool cameMidway, size_t firstBurstEnd,
                std::vector<uint8_t>* shown)
{
    std::vector<Received> received = Unmark(raw, marked);
    Reading reading =
        Read(received, Tokenize(received), !cameMidway, cameMidway ? firstBurstEnd : 0);
    reading.text = reading.text && !IsHalfRateImage(received, reading.shownFrom);
    shown->clear();
    for (size_t i = std::min(reading.shownFrom, received.size()); i < received.size(); ++i)
    {
        shown->push_back(received[i].value);
    }
    return reading;
}

int64_t MsLeft(uint64_t atMs, uint64_t nowMs)
{
    return nowMs >= atMs ? 0 : static_cast<int64_t>(atMs - nowMs);
}

// True when text sent at `sender` can read as text, line ends and all, at `receiver`: a receiver
// a little faster than the sender samples bit 4 twice and bit 7 not at all, and makes letters of
// digits. One a little slower makes no ASCII of ASCII: it samples the stop bit as bit 7. So
// where both read as text, the slower one is right: 230400 of 250000, and the rates checked only
// of the two they look like.
bool TextCanPassFor(uint32_t sender, uint32_t receiver)
{
    double ratio = double(sender) / receiver;
    return ratio > 0.9 && ratio < 1;
}

} // namespace

TerminalRateFinder::TerminalRateFinder(uint32_t startRate, bool marked, uint64_t nowMs)
    : m_marked(marked), m_lastMs(nowMs)
{
    m_order.push_back(startRate);
    for (uint32_t rate : kTerminalRateCandidates)
    {
        if (rate != startRate)
        {
            m_order.push_back(rate);
        }
    }
    m_searched = m_order.size();
    for (uint32_t rate : kCheckedOnly)
    {
        if (rate != startRate)
        {
            m_order.push_back(rate);
        }
    }
    m_tried.assign(m_order.size(), false);
    m_checked.assign(m_order.size(), false);
}

TerminalRateStep TerminalRateFinder::Take(const uint8_t* bytes, size_t count, uint64_t nowMs)
{
    m_nowMs = nowMs;
    if (count == 0)
    {
        bool deaf = HeardNothing() && LeftMs(nowMs) == 0;
        return deaf ? ReadsAsGarbage(0, "nothing heard, next") : TerminalRateStep::Listen;
    }
    NoteArrival(nowMs);
    m_raw.insert(m_raw.end(), bytes, bytes + count);
    std::vector<uint8_t> shown;
    Reading reading = ReadTry(m_raw, m_marked, m_cameMidway, m_firstBurstEnd, &shown);
    if (reading.packet || reading.text)
    {
        m_found = shown;
        return ReadsAsText(reading.packet, reading.score);
    }
    if (IsGarbage(reading.bad, reading.badFromIdle))
    {
        return ReadsAsGarbage(reading.score, "next");
    }
    if (m_raw.size() >= kMaxTryBytes || (m_bursts >= kMaxTryBursts && reading.wholeLines == 0))
    {
        return ReadsAsGarbage(reading.score, "no line, next");
    }
    return TerminalRateStep::Listen;
}

int64_t TerminalRateFinder::LeftMs(uint64_t nowMs) const
{
    // A receiver far slower than the sender can miss a short burst altogether: a try that hears
    // nothing (or nothing after the burst it came into midway) while the target is known to talk
    // is given up once the target would have spoken twice over. A target never heard is simply
    // silent.
    if (!HeardNothing() || !m_heard)
    {
        return -1;
    }
    return MsLeft(m_lastMs + std::max(kDeafMinMs, 2 * m_longestPauseMs + kPauseMs), nowMs);
}

bool TerminalRateFinder::HeardNothing() const
{
    return m_raw.empty() || (m_cameMidway && m_firstBurstEnd >= m_raw.size());
}

// The bytes of a try come in bursts, parted by pauses. Only the first burst can begin while the
// line is busy, when the try began in the middle of one.
void TerminalRateFinder::NoteArrival(uint64_t nowMs)
{
    bool afterPause = nowMs >= m_lastMs + kPauseMs;
    if (m_raw.empty())
    {
        m_cameMidway = !afterPause;
        m_bursts = 1;
    }
    else if (afterPause)
    {
        m_firstBurstEnd = std::min(m_firstBurstEnd, m_raw.size());
        m_bursts += 1;
    }
    // Within one try only: a rate that heard nothing for a while says nothing of the pace.
    if (!m_raw.empty() && afterPause)
    {
        m_longestPauseMs = std::max(m_longestPauseMs, std::min(nowMs - m_lastMs, kPauseCapMs));
    }
    m_lastMs = nowMs;
    m_heard = true;
    m_heardThisRound = true;
}

// A first burst begun midway is forgiven its bad bytes, up to a bound, for a line that never
// pauses; bytes that came after an idle line must hold none.
bool TerminalRateFinder::IsGarbage(int bad, int badFromIdle) const
{
    if (m_cameMidway && m_firstBurstEnd == SIZE_MAX)
    {
        return bad >= kMidwayBadLimit;
    }
    return badFromIdle > 0;
}

TerminalRateStep TerminalRateFinder::ReadsAsText(bool byPacket, int score)
{
    // A good CRC is not made by chance; text is checked against the rates that make text of
    // text sent at another one.
    size_t other = byPacket ? m_order.size() : UncheckedLookalike(m_current);
    if (other == m_order.size())
    {
        return Settle(m_current, score, "found");
    }
    m_tried[m_current] = true;
    m_checking = true;
    m_checked[other] = true;
    m_textRate = m_current;
    m_textBytes = m_found;
    m_found.clear();
    return SwitchTo(other, score, "check " + std::to_string(m_order[other]));
}

TerminalRateStep TerminalRateFinder::ReadsAsGarbage(int score, const std::string& outcome)
{
    m_tried[m_current] = true;
    if (m_checking)
    {
        size_t other = UncheckedLookalike(m_textRate);
        if (other != m_order.size())
        {
            m_checked[other] = true;
            return SwitchTo(other, score, outcome + "; check " + std::to_string(m_order[other]));
        }
        m_found = m_textBytes;
        return Settle(m_textRate, score,
                      outcome + "; " + std::to_string(m_order[m_textRate]) + " found");
    }
    size_t next = NextUntried();
    if (next == m_order.size())
    {
        EndTry(score, outcome + "; no rate reads as text, back to " + std::to_string(m_order[0]));
        m_current = 0;
        return TerminalRateStep::GiveUp;
    }
    return SwitchTo(next, score, outcome);
}

TerminalRateStep TerminalRateFinder::SwitchTo(size_t index, int score, const std::string& outcome)
{
    EndTry(score, outcome);
    m_current = index;
    return TerminalRateStep::Next;
}

TerminalRateStep TerminalRateFinder::Settle(size_t index, int score, const std::string& outcome)
{
    EndTry(score, outcome);
    m_current = index;
    m_checking = false;
    return TerminalRateStep::Found;
}

void TerminalRateFinder::EndTry(int score, const std::string& outcome)
{
    if (std::find(m_triedRates.begin(), m_triedRates.end(), Rate()) == m_triedRates.end())
    {
        m_triedRates.push_back(Rate());
    }
    m_trace = "Terminal rate " + std::to_string(Rate()) + ": " + std::to_string(m_raw.size()) +
              " bytes, score " + std::to_string(score) + ": " + outcome;
    m_raw.clear();
    m_lastMs = m_nowMs;
    m_firstBurstEnd = SIZE_MAX;
    m_cameMidway = false;
    m_bursts = 0;
}

// The next untried candidate in order, in a new round once every one has been tried; the end of
// the order after the last round, or after a round in which the target fell silent.
size_t TerminalRateFinder::NextUntried()
{
    for (;;)
    {
        for (size_t i = 0; i < m_searched; ++i)
        {
            if (!m_tried[i])
            {
                return i;
            }
        }
        if (++m_rounds >= kRounds || !m_heardThisRound)
        {
            return m_order.size();
        }
        m_heardThisRound = false;
        m_tried.assign(m_order.size(), false);
    }
}

// A rate not checked yet whose text can read as text at the rate `of`, or the end of the order.
// One tried before is checked all the same: it may have been left for bytes it made while it
// fell into step.
size_t TerminalRateFinder::UncheckedLookalike(size_t of) const
{
    for (size_t i = 0; i < m_order.size(); ++i)
    {
        if (!m_checked[i] && i != of && TextCanPassFor(m_order[i], m_order[of]))
        {
            return i;
        }
    }
    return m_order.size();
}

bool TextCheck::Take(const uint8_t* bytes, size_t count)
{
    if (m_garbage)
    {
        return true;
    }
    m_pending.insert(m_pending.end(), bytes, bytes + count);
    std::vector<Received> received = Unmark(m_pending, false);
    std::vector<Token> tokens = Tokenize(received);
    for (const Token& token : tokens)
    {
        if (m_settling < kTextCheckSettleBytes)
        {
            bool inStep = token.kind == Kind::Packet;
            m_settling = inStep ? kTextCheckSettleBytes : m_settling + token.end - token.begin;
            continue;
        }
        m_tokens += 1;
        m_bad += token.kind == Kind::Bad ? 1 : 0;
        if (m_tokens >= kTextCheckWindow)
        {
            m_garbage = m_garbage || m_bad * kTextCheckBadPerTokens >= m_tokens;
            m_tokens = 0;
            m_bad = 0;
        }
    }
    // A sequence or a packet that may still be whole waits for the bytes after it.
    size_t used = tokens.empty() ? 0 : tokens.back().end;
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(used));
    return m_garbage;
}
