// The dongle's test keys: with --dongle, 'r', 'w' and 'c' run a read, a write and a call
// against the I2C slave behind the serial dongle; every other key goes to the target.
#pragma once

#include <cstdint>

class LineSend;

class DongleKeys
{
  public:
    // Keys that are not the dongle's go to the target on `line`.
    explicit DongleKeys(LineSend& line) : m_line(line) {}

    // Handles one key on the main thread. False when the dongle cannot be reached (its address
    // query went unanswered): the run ends. A request dropped unsent because a download began
    // meanwhile is not such a failure: its note is out, and the key may be pressed again.
    bool Handle(uint8_t key);

  private:
    void DongleRead();
    void DongleWrite();
    void DongleCall();

    LineSend& m_line;
    // The number in the next test text, shared by 'w' and 'c'.
    int m_counter = 111;
};
