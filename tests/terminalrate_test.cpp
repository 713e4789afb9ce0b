// The terminal's rate finder on the bytes a UART really makes of a sketch's output: the line is
// modelled bit by bit (tools/SerialWire), the sketch sends at its own rate, and the port
// receives at whatever rate the finder asks for, switching in the middle of a burst when it
// says so, with and without the kernel's marking of framing errors.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Crc8.h"
#include "PKT_Packet.h"
#include "SerialWire.h"
#include "TerminalRate.h"

namespace
{

struct Sketch
{
    const char* name;
    std::function<std::string(int)> line; // the k-th thing the sketch prints
    double periodMs;                      // from one line's start to the next; 0: back to back
    double gapBits = 0;                   // idle between two bytes of a line
};

std::string Packet(const std::vector<uint8_t>& payload)
{
    std::string bytes = {'\x83', static_cast<char>(payload.size())};
    uint8_t crc = Crc8(0, static_cast<uint8_t>(payload.size()));
    for (uint8_t byte : payload)
    {
        bytes += static_cast<char>(byte);
        crc = Crc8(crc, byte);
    }
    bytes += static_cast<char>(crc);
    bytes += '\x82';
    return bytes;
}

std::string Number(int k)
{
    return std::to_string(1000 + 37 * k) + "\r\n";
}

// Packets only, holding the markers and 0xFF among their payload bytes.
std::string NthPacket(int k)
{
    return Packet({static_cast<uint8_t>(k), 0x83, 0x82, 0xFF, static_cast<uint8_t>(k * 7)});
}

const Sketch kGreeting = {
    "Greeting", [](int) { return std::string("Hello from tarvik's demo board!\r\n"); }, 1000};
const Sketch kDigits = {"Digits", Number, 50};
// Without a pause, a UART at half the rate reads every two frames of digits as one printable
// byte, in step with them.
const Sketch kDigitsNonstop = {"DigitsNonstop", Number, 0};
const Sketch kUtf8 = {"Utf8", [](int) { return std::string("Температура 21 😃\r\n"); }, 200};
const Sketch kPackets = {"Packets", NthPacket, 20};
const Sketch kPacketsNonstop = {"PacketsNonstop", NthPacket, 0};
// A sketch that prints without a pause: a receiver that comes in midway can stay out of step.
const Sketch kChatty = {
    "Chatty",
    [](int k)
    { return "T " + std::to_string(14 + k % 7) + " 10 23." + std::to_string(k % 10) + " ok\r\n"; },
    0};
// Sketches that write their lines byte by byte, the line idle between them: a UART at the wrong
// rate falls into a different step with each byte.
const Sketch kTyped = {
    "Typed", [](int k) { return "Temp " + std::to_string(20 + k % 5) + " C\r\n"; }, 100, 2.5};
const Sketch kTypedNonstop = {"TypedNonstop", [](int k) { return std::to_string(k) + "\r\n"; }, 0,
                              0.7};

struct Outcome
{
    TerminalRateStep last = TerminalRateStep::Listen;
    uint32_t rate = 0;  // Rate() at the end
    bool heard = false; // any byte arrived at any rate
    std::string sent;   // everything the sketch sent
    std::string shown;  // FoundBytes()
    std::string trace;  // every Trace() line
};

// A frame the receiver takes with a framing error comes as 0xFF 0x00 X when the port marks
// errors, and a real 0xFF as 0xFF 0xFF.
void Deliver(const std::vector<WireByte>& got, bool marked, std::vector<uint8_t>* bytes)
{
    for (const WireByte& byte : got)
    {
        if (marked && byte.framingError)
        {
            bytes->insert(bytes->end(), {0xFF, 0x00, byte.value});
        }
        else if (marked && byte.value == 0xFF)
        {
            bytes->insert(bytes->end(), {0xFF, 0xFF});
        }
        else
        {
            bytes->push_back(byte.value);
        }
    }
}

// What a marking port makes of bytes received without error: every 0xFF doubled.
std::string Marked(const std::string& bytes)
{
    std::string out;
    for (char ch : bytes)
    {
        out += ch == '\xFF' ? std::string(2, ch) : std::string(1, ch);
    }
    return out;
}

// The port is read every millisecond, as a USB adapter hands its bytes over; times are in
// microseconds, the finder's in milliseconds.
Outcome Search(const Sketch& sketch, uint32_t sketchRate, uint32_t startRate, bool marked,
               double firstLineUs = 1000, double limitSeconds = 40)
{
    SerialWire wire;
    FrameFormat format;
    TerminalRateFinder finder(startRate, marked, 0);
    Outcome outcome;
    double nextLine = firstLineUs;
    int lines = 0;
    const double step = 1000;
    for (double now = step; now < limitSeconds * 1e6; now += step)
    {
        while (nextLine < now + step)
        {
            std::string line = sketch.line(lines++);
            outcome.sent += line;
            double at = nextLine;
            for (char ch : line)
            {
                wire.send(static_cast<uint8_t>(ch), at, 1e6 / sketchRate, format);
                at = wire.idleFrom() + sketch.gapBits * 1e6 / sketchRate;
            }
            nextLine = sketch.periodMs > 0 ? nextLine + sketch.periodMs * 1000 : wire.idleFrom();
        }
        std::vector<WireByte> got;
        std::vector<uint8_t> ignored;
        wire.receive(now, false, 1e6 / finder.Rate(), format, true, got, ignored);
        std::vector<uint8_t> bytes;
        Deliver(got, marked, &bytes);
        outcome.heard = outcome.heard || !bytes.empty();
        outcome.last = finder.Take(bytes.data(), bytes.size(), static_cast<uint64_t>(now / 1000));
        outcome.rate = finder.Rate();
        if (outcome.last != TerminalRateStep::Listen)
        {
            outcome.trace += finder.Trace() + "\n";
        }
        if (outcome.last == TerminalRateStep::Found || outcome.last == TerminalRateStep::GiveUp)
        {
            outcome.shown.assign(finder.FoundBytes().begin(), finder.FoundBytes().end());
            break;
        }
    }
    return outcome;
}

std::string Printable(const std::string& bytes)
{
    std::string out;
    for (unsigned char ch : bytes)
    {
        char hex[8];
        snprintf(hex, sizeof hex, "<%02x>", ch);
        out += ch >= 0x20 && ch < 0x7F ? std::string(1, static_cast<char>(ch)) : hex;
    }
    return out;
}

struct MatrixCase
{
    Sketch sketch;
    bool marked;
};

// For ctest's lines: the case's name, not its bytes.
void PrintTo(const MatrixCase& c, std::ostream* os)
{
    *os << c.sketch.name << (c.marked ? "Marked" : "Unmarked");
}

std::vector<MatrixCase> MatrixCases()
{
    std::vector<MatrixCase> cases;
    for (const Sketch& sketch : {kGreeting, kDigits, kDigitsNonstop, kUtf8, kPackets,
                                 kPacketsNonstop, kChatty, kTyped, kTypedNonstop})
    {
        cases.push_back({sketch, false});
        cases.push_back({sketch, true});
    }
    return cases;
}

class TerminalRateMatrix : public ::testing::TestWithParam<MatrixCase>
{
};

} // namespace

// Every sketch rate among the candidates, with the port starting at every candidate: the finder
// settles on the sketch's rate and hands back only what it read there, or, where the start rate
// never hears a byte of bursts far shorter than its bit time, stays where it is. It never calls
// a wrong rate found.
TEST_P(TerminalRateMatrix, SettlesOnTheSketchRateFromAnyStart)
{
    const MatrixCase& c = GetParam();
    // The sketch's first line at a few moments within the port's first read: where the
    // switches of rates fall in its bursts follows from it.
    for (double firstLineUs : {1000.0, 1412.0, 1824.0, 2510.0})
    {
        for (uint32_t sketchRate : kTerminalRateCandidates)
        {
            for (uint32_t startRate : kTerminalRateCandidates)
            {
                Outcome outcome = Search(c.sketch, sketchRate, startRate, c.marked, firstLineUs);
                std::string where = "sketch at " + std::to_string(sketchRate) + " from " +
                                    std::to_string(firstLineUs) + " us, port at " +
                                    std::to_string(startRate) + " first\n" + outcome.trace;
                if (!outcome.heard)
                {
                    EXPECT_EQ(outcome.last, TerminalRateStep::Listen) << where;
                    EXPECT_EQ(outcome.rate, startRate) << where;
                    continue;
                }
                ASSERT_EQ(outcome.last, TerminalRateStep::Found) << where;
                ASSERT_EQ(outcome.rate, sketchRate) << where;
                EXPECT_FALSE(outcome.shown.empty()) << where;
                EXPECT_NE(outcome.sent.find(outcome.shown), std::string::npos)
                    << where << "shown: " << Printable(outcome.shown);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sketches, TerminalRateMatrix, ::testing::ValuesIn(MatrixCases()),
                         [](const auto& info) {
                             return std::string(info.param.sketch.name) +
                                    (info.param.marked ? "Marked" : "Unmarked");
                         });

// At 250000 a UART makes letters of the digits sent at 230400, CR LF and all, and at 500000 and
// 1000000 of those sent at 460800 and 921600: those are found, not their look-alikes.
TEST(TerminalRate, DigitsAtASlightlySlowerRateAreNotTakenForTheFasterOne)
{
    const struct
    {
        uint32_t sketchRate;
        uint32_t startRate;
    } cases[] = {{230400, 250000}, {250000, 230400}, {460800, 500000}, {921600, 1000000}};
    for (const auto& c : cases)
    {
        Outcome outcome = Search(kDigits, c.sketchRate, c.startRate, false);
        EXPECT_EQ(outcome.last, TerminalRateStep::Found) << outcome.trace;
        EXPECT_EQ(outcome.rate, c.sketchRate) << outcome.trace;
    }
}

// No candidate reads a sketch at 74880 or 31250: the port goes back where it started, and
// nothing is called found.
TEST(TerminalRate, ARateNoCandidateReadsEndsBackAtTheStart)
{
    for (uint32_t sketchRate : {74880u, 31250u, 14400u})
    {
        Outcome outcome = Search(kGreeting, sketchRate, 115200, true, 1000, 120);
        EXPECT_EQ(outcome.last, TerminalRateStep::GiveUp) << sketchRate << "\n" << outcome.trace;
        EXPECT_EQ(outcome.rate, 115200u);
        EXPECT_TRUE(outcome.shown.empty());
    }
}

// A target that says nothing is no evidence against the rate the port is at.
TEST(TerminalRate, SilenceKeepsTheStartRate)
{
    TerminalRateFinder finder(57600, true, 0);
    for (uint64_t ms = 0; ms <= 120000; ms += 500)
    {
        EXPECT_EQ(finder.LeftMs(ms), -1);
        ASSERT_EQ(finder.Take(nullptr, 0, ms), TerminalRateStep::Listen);
    }
    EXPECT_EQ(finder.Rate(), 57600u);
}

// True when every line of `trace` reads "Terminal rate R: N bytes, score S: outcome".
bool TraceLinesHaveTheirShape(const std::string& trace)
{
    size_t at = 0;
    while (at < trace.size())
    {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos)
        {
            return false;
        }
        std::string line = trace.substr(at, end - at);
        unsigned rate = 0, bytes = 0;
        int score = 0, used = 0;
        if (sscanf(line.c_str(), "Terminal rate %u: %u bytes, score %d: %n", &rate, &bytes, &score,
                   &used) != 3 ||
            used == 0 || size_t(used) >= line.size() ||
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789 ,;", size_t(used)) !=
                std::string::npos)
        {
            return false;
        }
        at = end + 1;
    }
    return !trace.empty();
}

// Each try ends with one trace line: the sketch at 9600 is first read at 115200.
TEST(TerminalRate, EachTryEndsWithATraceLine)
{
    Outcome outcome = Search(kGreeting, 9600, 115200, false);
    ASSERT_EQ(outcome.last, TerminalRateStep::Found) << outcome.trace;
    EXPECT_TRUE(TraceLinesHaveTheirShape(outcome.trace)) << outcome.trace;
    // The port's own rate is tried first, the one found last.
    EXPECT_EQ(outcome.trace.find("Terminal rate 115200: "), 0u) << outcome.trace;
    size_t last = outcome.trace.rfind("Terminal rate ");
    EXPECT_EQ(outcome.trace.find("Terminal rate 9600: ", last), last) << outcome.trace;
    EXPECT_EQ(outcome.trace.substr(outcome.trace.size() - 6), "found\n") << outcome.trace;
}

// Bytes that the reads cut anywhere, a UTF-8 sequence or a mark in two, are judged whole: a line
// of text fed one byte at a time on an idle line is found at its line end, and what was read
// there is handed back whole; so is a packet whose 0xFF bytes the port doubled.
TEST(TerminalRate, SequencesAndMarksCutByTheReadsAreJudgedWhole)
{
    const struct
    {
        std::string arrives;
        bool marked;
        std::string shown; // with what arrives after the finding
    } cases[] = {
        {"Температура 21 😃\r\n", false, "Температура 21 😃\r\n"},
        {Marked(Packet({0xFF, 0x10, 0xFF})), true, Packet({0xFF, 0x10, 0xFF})},
    };
    for (const auto& c : cases)
    {
        TerminalRateFinder finder(9600, c.marked, 0);
        TerminalRateStep step = TerminalRateStep::Listen;
        size_t fed = 0;
        for (uint64_t ms = 100; fed < c.arrives.size() && step == TerminalRateStep::Listen; ++ms)
        {
            step = finder.Take(reinterpret_cast<const uint8_t*>(&c.arrives[fed++]), 1, ms);
        }
        EXPECT_EQ(step, TerminalRateStep::Found) << finder.Trace();
        EXPECT_EQ(finder.Rate(), 9600u);
        std::string shown(finder.FoundBytes().begin(), finder.FoundBytes().end());
        EXPECT_EQ(shown + c.arrives.substr(fed), c.shown);
    }
}

namespace
{

// What a UART at `readRate` makes of `seconds` of the sketch's output sent at `sketchRate`, as an
// unmarked port gives it.
std::vector<uint8_t> ReceivedAt(const Sketch& sketch, uint32_t sketchRate, uint32_t readRate,
                                double seconds)
{
    SerialWire wire;
    FrameFormat format;
    double at = 1000;
    for (int k = 0; at < seconds * 1e6; ++k)
    {
        double lineStart = at;
        for (char ch : sketch.line(k))
        {
            wire.send(static_cast<uint8_t>(ch), at, 1e6 / sketchRate, format);
            at = wire.idleFrom() + sketch.gapBits * 1e6 / sketchRate;
        }
        at = sketch.periodMs > 0 ? lineStart + sketch.periodMs * 1000 : wire.idleFrom();
    }
    std::vector<WireByte> got;
    std::vector<uint8_t> ignored;
    wire.receive(seconds * 1e6, sketchRate == readRate, 1e6 / readRate, format, true, got, ignored);
    std::vector<uint8_t> bytes;
    Deliver(got, false, &bytes);
    return bytes;
}

// True once the check has taken the bytes, a few at a time as the port gives them, as garbage.
bool ReadsAsGarbage(const std::vector<uint8_t>& bytes)
{
    TextCheck check;
    bool garbage = false;
    for (size_t at = 0; at < bytes.size(); at += 7)
    {
        garbage = check.Take(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
    }
    return garbage;
}

} // namespace

// Packets of the longest payload, binary all through.
std::string NthLongPacket(int k)
{
    std::vector<uint8_t> payload(PKT_MAX_DATA);
    for (size_t i = 0; i < payload.size(); ++i)
    {
        payload[i] = static_cast<uint8_t>(k + 29 * i);
    }
    return Packet(payload);
}
const Sketch kLongPackets = {"LongPackets", NthLongPacket, 20};

// A sketch read at its own rate is never garbage to the terminal's check, whatever it prints
// (text, UTF-8, packets), also where the terminal comes into the middle of a packet; one at 9600
// on a line at the bootloader's rates always is, and so is a fast sketch on a slow line, which
// makes far fewer bytes of it (a line a second makes three a second: not waited for here).
TEST(TerminalTextCheck, TellsASketchAtAnotherRateFromOneAtTheLinesRate)
{
    for (const Sketch& sketch :
         {kGreeting, kDigits, kUtf8, kPackets, kLongPackets, kChatty, kTyped})
    {
        for (uint32_t rate : {9600u, 115200u})
        {
            std::vector<uint8_t> bytes = ReceivedAt(sketch, rate, rate, 3);
            EXPECT_FALSE(ReadsAsGarbage(bytes)) << sketch.name << " at " << rate;
            EXPECT_FALSE(ReadsAsGarbage(std::vector<uint8_t>(bytes.begin() + 2, bytes.end())))
                << sketch.name << " at " << rate << ", its first bytes missed";
        }
        for (auto rates : {std::pair<uint32_t, uint32_t>{9600, 115200},
                           {9600, 57600},
                           {9600, 1000000},
                           {115200, 9600}})
        {
            if (rates.first > rates.second && sketch.periodMs >= 1000)
            {
                continue;
            }
            EXPECT_TRUE(ReadsAsGarbage(ReceivedAt(sketch, rates.first, rates.second, 5)))
                << sketch.name << " at " << rates.first << " read at " << rates.second;
        }
    }
}
