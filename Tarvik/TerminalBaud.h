// --terminal-baud: the terminal runs at a rate of its own, apart from the download's. Most
// sketches print at 9600 while their bootloader runs at 115200 (or is searched for): each
// download switches the line to its rate, and once it has ended the line goes to the terminal's.
// With "auto" the terminal's rate is found from what the application sends (TerminalRate.h):
// what arrives meanwhile is never shown as text, only what arrives at the rate found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "TerminalRate.h"

struct Options;
class BoardLog;
class SerialPort;
class Terminal;

// One board's terminal rate. Touched by its reader thread only.
class TerminalBaud
{
  public:
    TerminalBaud(const Options& options, SerialPort& port, Terminal& terminal, BoardLog& log);
    ~TerminalBaud();
    TerminalBaud(const TerminalBaud&) = delete;
    TerminalBaud& operator=(const TerminalBaud&) = delete;

    // A download begins: the line goes to the download's rate (that of the start of the run).
    void DownloadBegins();
    // The line is the terminal's (a download ended, or the run has none): the line goes to the
    // terminal's rate, or the search for it begins.
    void TerminalBegins();

    // True while the terminal's rate is being searched for: what the port gives goes to Take,
    // not to the terminal.
    bool Searching() const { return m_finder != nullptr; }
    void Take(const uint8_t* bytes, size_t count);
    // Milliseconds until the search wants a look without new bytes (-1: none); the look itself.
    int64_t LeftMs() const;
    void Timer();

  private:
    void SetRate(uint32_t rate);
    void StopSearch();
    void DropInput();
    void Act(TerminalRateStep step);

    const Options& m_options;
    SerialPort& m_port;
    Terminal& m_terminal;
    BoardLog& m_log;
    uint32_t m_downloadRate = 0; // the rate the run's downloads begin at; 0 before the first
    uint32_t m_foundRate = 0;    // the terminal's rate as found last, tried first next time
    std::unique_ptr<TerminalRateFinder> m_finder;
    bool m_marked = false;
};
