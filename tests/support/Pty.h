// A real pseudo-terminal pair for tests: the test holds the raw master side, the code under
// test opens the slave by its path like any serial device.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

class PtyPair
{
  public:
    // Opens a pair; `raw` puts both sides in raw mode (a serial line), otherwise the slave
    // keeps a terminal's usual cooked settings (a console). The slave stays open inside the
    // pair as well, so that the master never sees a hang-up while the program under test
    // opens and closes the slave.
    explicit PtyPair(bool raw = true);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& slavePath() const { return m_slavePath; }

    void closeSlave();
    void closeMaster();

    void write(const Bytes& bytes);
    void write(const std::string& text);

    // Reads whatever arrives until `count` bytes are in or the deadline passes.
    Bytes readExactly(size_t count, Millis timeout);
    // Reads until no byte has arrived for `quiet`, or `timeout` has passed overall.
    Bytes readUntilQuiet(Millis quiet, Millis timeout);
    // Reads at most what is there within `timeout` (waits for the first byte only).
    Bytes readSome(Millis timeout);

  private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// Writes all `size` bytes to `fd`, trying again after an interruption or a full buffer; false
// when the descriptor fails or takes nothing.
bool WriteAll(int fd, const uint8_t* data, size_t size);

// Waits until `fd` is readable; false on timeout or error.
bool WaitReadable(int fd, Millis timeout);

std::string HexString(const Bytes& bytes);
Bytes BytesOf(const std::string& text);
