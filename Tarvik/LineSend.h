// The send side of the serial line, and its only writer. An engine's command leaves in one
// write, whole, never with a key or a dongle byte inside it; a write the driver takes only in
// part is continued. Keys the user types go out at once, except while a download runs: from the
// first request to the bootloader until the download has ended they are held, and then sent in
// the order typed, since a stray byte ends a download on the stock bootloaders.
#pragma once

#include <cstddef>
#include <cstdint>

// One byte, traced as "Sending: 0x%02x" when debugging.
void SendByte(uint8_t ch);
// The debug trace of one byte sent, as SendByte writes it.
void TraceSentByte(uint8_t ch);
// A block, traced as a hex dump when debugging.
void SendData(const void* buf, size_t bytesToWrite);

// A command gathered from its pieces and sent in one write. Each piece is traced as SendByte or
// SendData would trace it, so the debug log reads the same as for separate sends.
class LineCommand
{
  public:
    enum
    {
        // Two STK500 commands sent together (a load address and a 512-byte page write), or one
        // STK500v2 message with a page: with room to spare.
        CAPACITY = 1536
    };

    void Byte(uint8_t ch);
    void Data(const void* data, size_t count);
    void Send();
    // For what the user's keys start (a dongle request): sent as Send does unless keys are held
    // now, that is while a download runs; then dropped, and false. Decided under the line's
    // lock, so that a download that begins meanwhile never finds the request inside it.
    bool SendUnlessHeld();
    size_t Size() const { return m_size; }

  private:
    void Append(const void* data, size_t count);
    // With the line's lock held.
    void SendLocked();
    void Clear();

    uint8_t m_bytes[CAPACITY];
    size_t m_size = 0;
    bool m_overflow = false; // a piece did not fit: the command is not sent
};

// A key typed on the console, for the target (main thread).
void SendConsoleKey(uint8_t key);

// Whether keys are held now (reader thread). Ending a hold sends what was held, in order.
void LineHoldKeys(bool hold);
bool LineKeysHeld();

// While the port is gone (a board unplugged, waiting for it to come back), keys are dropped
// with a note instead of being written into nothing.
void LineSetPortGone(bool gone);

// How long `bytes` bytes take on the line at its rate, in milliseconds, rounded up.
uint32_t LineTimeMs(uint32_t bytes);

// Back to the start: nothing held, port present (for tests).
void LineSendReset();
