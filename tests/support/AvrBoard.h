// The simulated board (tools/avr-board) as a child process, and a client end of its serial line.
// Test programs that run it get the binary's path as AVR_BOARD_BINARY (see tools/CMakeLists.txt).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Pty.h"
#include "TarvikProcess.h"

class AvrBoard
{
  public:
    // Starts the board with `args` (e.g. {"--mcu", "atmega8", "--wait-open"}); always adds
    // --dump-flash to a file of its own, so that stop() can hand the flash back.
    AvrBoard(const std::string& program, const std::vector<std::string>& args);
    ~AvrBoard();
    AvrBoard(const AvrBoard&) = delete;
    AvrBoard& operator=(const AvrBoard&) = delete;

    // Waits for the ready line; false if the board ended or said nothing in time.
    bool waitReady(Millis timeout = Millis(5000));
    // The line's pty, known once waitReady() succeeded.
    const std::string& linePath() const { return m_linePath; }

    void pressReset();
    // SIGTERM, then the board's exit (killed if it takes longer than `timeout`); the
    // application flash it dumped is left in `flash`.
    ExitInfo stop(Bytes& flash, Millis timeout = Millis(5000));

    TarvikProcess& process() { return *m_process; }

  private:
    TempDir m_dir;
    std::string m_dumpPath;
    std::unique_ptr<TarvikProcess> m_process;
    std::string m_linePath;
};

// The host's end of a serial line: opens `path` raw, as a serial port would be opened.
class LineClient
{
  public:
    explicit LineClient(const std::string& path);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    void write(const Bytes& bytes);
    // Reads until `count` bytes are in or the deadline passes.
    Bytes readExactly(size_t count, Millis timeout);
    // Reads until `text` has been seen or the deadline passes; returns all that was read.
    std::string readUntil(const std::string& text, Millis timeout);

  private:
    int m_fd = -1;
};

Bytes ReadWholeFile(const std::string& path);
