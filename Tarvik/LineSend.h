// The send side of a board's serial line, and its only writer. An engine's command leaves in
// one write, whole, never with a key or a dongle byte inside it; a write the driver takes only
// in part is continued. Keys the user types go out at once, except while a download runs: from
// the first request to the bootloader until the download has ended they are held, and then sent
// in the order typed, since a stray byte ends a download on the stock bootloaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class BoardLog;
class SerialPort;

class LineCommand;

class LineSend
{
  public:
    LineSend(SerialPort& port, BoardLog& log);
    LineSend(const LineSend&) = delete;
    LineSend& operator=(const LineSend&) = delete;

    // One byte, traced as "Sending: 0x%02x" when debugging.
    void SendByte(uint8_t ch);
    // A block, traced as a hex dump when debugging.
    void SendData(const void* buf, size_t bytesToWrite);
    // The debug trace of one byte sent, as SendByte writes it.
    void TraceSentByte(uint8_t ch);

    // A key typed on the console, for the target (main thread). While the port is away (a
    // board unplugged, waiting for it to come back) and keys are not held, it is dropped with a
    // note instead of being written into nothing.
    void SendKey(uint8_t key);

    // Whether keys are held now (reader thread). Ending a hold sends what was held, in order.
    void HoldKeys(bool hold);
    bool KeysHeld();
    // The port has gone: keys held until now are dropped, and the note on dropped keys is made
    // again.
    void PortGone();

    // How long `bytes` bytes take on the line at its rate, in milliseconds, rounded up.
    uint32_t TimeMs(uint32_t bytes) const;

    BoardLog& Log() const { return m_log; }

  private:
    friend class LineCommand;
    void WriteLocked(const void* data, size_t count);
    void TraceData(const void* data, size_t count);

    SerialPort& m_port;
    BoardLog& m_log;
    // Serialises the writes of the two threads; guards the hold below.
    std::mutex m_mutex;
    bool m_holding = false;
    // Held keys: enough for what a person types during a download, many times over.
    static const size_t kHeldKeysLimit = 4096;
    uint8_t m_held[kHeldKeysLimit];
    size_t m_heldCount = 0;
    bool m_dropNoted = false;
};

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

    explicit LineCommand(LineSend& line) : m_line(line) {}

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

    LineSend& m_line;
    uint8_t m_bytes[CAPACITY];
    size_t m_size = 0;
    bool m_overflow = false; // a piece did not fit: the command is not sent
};
