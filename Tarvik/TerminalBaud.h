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
#include "TerminalRateMemory.h"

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

    // True while what the port gives goes to Take, not to the terminal: while the terminal's
    // rate is being searched for, and after a search that found none, until the next download
    // (what comes at a rate that reads as no text is never shown).
    bool TakesInput() const { return m_finder != nullptr || m_muted; }
    void Take(const uint8_t* bytes, size_t count);
    // What the port gave while no search ran: without a rate of the terminal's own, a hint at a
    // terminal when it does not read as text at the line's rate.
    void Heard(const uint8_t* bytes, size_t count);

    // Milliseconds until the search wants a look without new bytes (-1: none); the look itself.
    int64_t LeftMs() const;
    void Timer();

  private:
    void SetRate(uint32_t rate);
    void StopSearch();
    void DropInput();
    void Act(TerminalRateStep step);
    void ShowFound();
    void GiveUp();
    void RecallOnce();
    void StartSearch();

    const Options& m_options;
    SerialPort& m_port;
    Terminal& m_terminal;
    BoardLog& m_log;
    uint32_t m_downloadRate = 0; // the rate the run's downloads begin at; 0 before the first
    uint32_t m_foundRate = 0;    // the terminal's rate as found last, tried first next time
    std::unique_ptr<TerminalRateFinder> m_finder;
    bool m_marked = false;
    TerminalRateMemory m_memory;
    bool m_recalled = false;      // the memory was asked, as the run's first download began
    bool m_muted = false;         // no rate read as text: nothing is shown
    uint64_t m_mutedHeardMs = 0;  // when the target was last heard while muted
    bool m_saidNoRate = false;    // the line that says so is written once
    bool m_terminalsLine = false; // the line is the terminal's (no download has it)
    // Without --terminal-baud, at a terminal: whether the target's output reads as text.
    std::unique_ptr<TextCheck> m_textCheck;
};
