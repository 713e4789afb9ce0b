// One direction of a serial line, at the level of its bits: a transmitter that sends frames at its
// own bit time and a receiver that samples the line at its own, as two UARTs whose rates may
// disagree. Times are in chip cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Start bit, data bits (least significant first), an optional parity bit, stop bits.
struct FrameFormat
{
    int dataBits = 8;
    char parity = 'N'; // 'N', 'E' or 'O'
    int stopBits = 1;

    int bits() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

struct WireByte
{
    uint8_t value;
    double at;         // when the receiver took it: the middle of its first stop bit
    bool framingError; // the stop bit was sampled low
};

class SerialWire
{
  public:
    SerialWire();

    // Sends `value` at `start` or, if the line is still busy then, right after the frame before;
    // returns when it starts.
    double send(uint8_t value, double start, double bitTime, const FrameFormat& format);
    // When the line falls idle after the last frame sent.
    double idleFrom() const { return m_idleFrom; }
    size_t pending() const { return m_frames.size(); }
    // Before this time receive() has nothing new to do, as long as its arguments stay the same.
    double wake() const { return m_wake; }

    // Takes what the line carried up to `now`. With `matched`, the receiver keeps each frame's own
    // timing and format, as a receiver within its tolerance of the sender does; otherwise it
    // samples at `bitTime` in `format` from every falling edge it takes for a start bit, and the
    // bytes it makes of the line can be other bytes, and more or fewer of them, than were sent.
    // While not `listening` nothing is taken: the bytes of the frames that begin meanwhile go to
    // `ignored`.
    void receive(double now, bool matched, double bitTime, const FrameFormat& format,
                 bool listening, std::vector<WireByte>& out, std::vector<uint8_t>& ignored);

    void clear();

  private:
    struct Frame
    {
        double start;
        double bitTime;
        uint16_t levels; // bit i is the line's level during bit time i of the frame
        int count;       // bit times in the frame
        uint8_t value;
        FrameFormat format;

        double end() const { return start + count * bitTime; }
    };

    int level(double t) const;
    bool nextEdge(double from, double until, bool matched, double& edge) const;
    void forget();

    std::deque<Frame> m_frames;
    double m_idleFrom = 0;
    double m_searchFrom = 0; // the receiver looks for a start bit from here on
    double m_wake;
};
