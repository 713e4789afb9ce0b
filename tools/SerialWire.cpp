#include "SerialWire.h"

#include <algorithm>
#include <limits>

namespace
{

int ParityBits(const FrameFormat& format)
{
    return format.parity == 'N' ? 0 : 1;
}

// The middle of the first stop bit, counted in bit times from the start bit's falling edge: a
// UART takes the frame there, and can look for the next start bit from there on.
double StopSample(const FrameFormat& format)
{
    return 1 + format.dataBits + ParityBits(format) + 0.5;
}

const double kNever = std::numeric_limits<double>::infinity();

} // namespace

SerialWire::SerialWire() : m_wake(kNever) {}

double SerialWire::send(uint8_t value, double start, double bitTime, const FrameFormat& format)
{
    Frame frame;
    frame.start = std::max(start, m_idleFrom);
    frame.bitTime = bitTime;
    frame.count = format.bits();
    frame.value = value;
    frame.format = format;
    uint16_t levels = 0; // the start bit is low
    int ones = 0;
    for (int i = 0; i < format.dataBits; i++)
    {
        if (value >> i & 1)
        {
            levels |= static_cast<uint16_t>(1u << (1 + i));
            ones++;
        }
    }
    int next = 1 + format.dataBits;
    if (format.parity != 'N')
    {
        bool parity = (ones & 1) != (format.parity == 'O' ? 1 : 0);
        if (parity)
            levels |= static_cast<uint16_t>(1u << next);
        next++;
    }
    for (int i = 0; i < format.stopBits; i++)
        levels |= static_cast<uint16_t>(1u << (next + i));
    frame.levels = levels;
    m_frames.push_back(frame);
    m_idleFrom = frame.end();
    m_wake = std::min(m_wake, frame.start);
    return frame.start;
}

// The idle line is high, and so is the line between frames.
int SerialWire::level(double t) const
{
    for (const Frame& frame : m_frames)
    {
        if (t < frame.start)
            return 1;
        if (t < frame.end())
        {
            int bit =
                std::min(static_cast<int>((t - frame.start) / frame.bitTime), frame.count - 1);
            return frame.levels >> bit & 1;
        }
    }
    return 1;
}

// The first falling edge in [from, until): every frame's start bit and, for a receiver out of
// step with the sender, every fall from a one to a zero inside a frame.
bool SerialWire::nextEdge(double from, double until, bool matched, double& edge) const
{
    for (const Frame& frame : m_frames)
    {
        if (frame.end() <= from)
            continue;
        for (int bit = 0; bit < frame.count; bit++)
        {
            double t = frame.start + bit * frame.bitTime;
            if (t < from)
                continue;
            if (t >= until)
                return false;
            bool falls = bit == 0 || (!matched && (frame.levels >> (bit - 1) & 1) &&
                                      !(frame.levels >> bit & 1));
            if (falls)
            {
                edge = t;
                return true;
            }
            if (matched)
                break;
        }
    }
    return false;
}

void SerialWire::receive(double now, bool matched, double bitTime, const FrameFormat& format,
                         bool listening, std::vector<WireByte>& out, std::vector<uint8_t>& ignored)
{
    double edge;
    if (!listening)
    {
        for (const Frame& frame : m_frames)
        {
            if (frame.start >= now)
                break;
            if (frame.start >= m_searchFrom)
                ignored.push_back(frame.value);
        }
        m_searchFrom = std::max(m_searchFrom, now);
        forget();
        m_wake = nextEdge(m_searchFrom, kNever, true, edge) ? edge : kNever;
        return;
    }
    for (;;)
    {
        if (!nextEdge(m_searchFrom, now, matched, edge))
        {
            // Nothing is on its way in: whatever comes next starts from now on.
            m_searchFrom = std::max(m_searchFrom, now);
            m_wake = nextEdge(m_searchFrom, kNever, matched, edge) ? edge : kNever;
            break;
        }
        if (matched)
        {
            auto frame = std::find_if(m_frames.begin(), m_frames.end(),
                                      [edge](const Frame& f) { return f.start == edge; });
            double at = edge + StopSample(frame->format) * frame->bitTime;
            if (at > now)
            {
                m_wake = at;
                break;
            }
            out.push_back({frame->value, at, false});
            m_searchFrom = at;
            continue;
        }
        // Out of step: the receiver samples the middle of each of its own bit times.
        double startSample = edge + 0.5 * bitTime;
        if (startSample > now)
        {
            m_wake = startSample;
            break;
        }
        if (level(startSample) != 0)
        {
            m_searchFrom = startSample; // a glitch, not a start bit
            continue;
        }
        double at = edge + StopSample(format) * bitTime;
        if (at > now)
        {
            m_wake = at;
            break;
        }
        unsigned value = 0;
        for (int i = 0; i < format.dataBits; i++)
            if (level(edge + (1 + i + 0.5) * bitTime))
                value |= 1u << i;
        out.push_back({static_cast<uint8_t>(value), at, level(at) == 0});
        m_searchFrom = at;
    }
    forget();
}

void SerialWire::forget()
{
    while (!m_frames.empty() && m_frames.front().end() <= m_searchFrom)
        m_frames.pop_front();
}

void SerialWire::clear()
{
    m_frames.clear();
    m_idleFrom = 0;
    m_wake = kNever;
}
