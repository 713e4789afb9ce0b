// One board's run: everything it needs, and nothing another board shares. Its port and the
// reader loop over it, the protocol's session (the engine and its reset), the chip the run has
// come to know, its image and page transfer (through the engine), its send side with the held
// keys, its terminal (text runs, rate, log file) and its results. The options are the run's,
// read once; the board only reads them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "BoardContext.h"
#include "BoardLog.h"
#include "ChipMemory.h"
#include "LineSend.h"
#include "PortIdentity.h"
#include "ReadFile.h"
#include "RunPolicy.h"
#include "TargetText.h"
#include "Terminal.h"
#include "TerminalBaud.h"

struct Options;
class DownloadEngine;
class ProgramWatch;
class SerialPort;

class Board
{
  public:
    // A board on `port`, opened by `Open` at the name the options give, or at `portName`. With a
    // name, each line it writes starts with "[name] " and goes to `stream`; without, it writes
    // to the process log as it always has.
    Board(const Options& options, SerialPort& port, const std::string& name = std::string(),
          FILE* stream = nullptr);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --watch: the first look at the program file, before it is read, so that a version written
    // in between is a change, downloaded next. False (after its message) when it cannot be
    // watched.
    bool StartWatch();
    // Loads the program file the options name (none: nothing to load), and the file for the
    // EEPROM (--eeprom). False, after the loader's message or one of its own, when one cannot be
    // loaded or holds nothing where that matters.
    bool LoadProgram();
    // The program to download, in place of one loaded from the options' file.
    void UseImage(ImagePtr image);
    // How target text is shown and logged; false when the log file cannot be opened.
    bool StartText(const TargetTextSettings& settings);
    // Opens the port (at `portName`, or the options' -p) at the options' rate, and warns of other
    // programs that read it. False after the port's message.
    bool Open(const char* portName = nullptr);

    // Called as the run of a board without a name ends, before the program ends (for its
    // results).
    void OnRunEnd(std::function<void()> hook) { m_onRunEnd = std::move(hook); }

    // The reader loop, on the calling thread. In a run with one board it never returns: the run
    // ends the program. With a name it returns once the board's run is over, with its status.
    int Run();

    // What the board's parts need of each other, also for the tests' engines.
    BoardContext& Context() { return m_context; }
    LineSend& Line() { return m_line; }
    BoardLog& Log() { return m_log; }
    SerialPort& Port() { return m_port; }
    Terminal& TerminalSide() { return m_terminal; }
    TargetText& Text() { return m_text; }
    const DownloadResult& Result() const { return m_policy->LastResult(); }
    const BoardFindings& Findings() const { return m_findings; }
    // Why the board's run failed: its last error line, or its port's last complaint.
    std::string LastError() const;
    // What the port was as it was opened: its USB device, where it shows one.
    const PortIdentity& Identity() const { return m_identity; }

    // On the ways out: the log file's last line, the port's driver setting as it was, and its
    // exclusive hold given back (on a pseudo-terminal it would outlive the program).
    void FinishOnExit();
    // The same from a signal handler: only what is safe there.
    void FinishFromSignal();

  private:
    void EndRun(int status);
    bool LoadEeprom();

    const Options& m_options;
    SerialPort& m_port;
    BoardLog m_log;
    TargetText m_text;
    Terminal m_terminal;
    LineSend m_line;
    ChipMemory m_memory;
    BoardFindings m_findings;
    TerminalBaud m_terminalBaud;
    ImagePtr m_image;
    ImagePtr m_eepromImage;
    std::unique_ptr<ProgramWatch> m_watch;
    BoardContext m_context;
    std::unique_ptr<DownloadEngine> m_engine;
    std::unique_ptr<RunPolicy> m_policy;
    // Set once the run is over (a named board's); its exit status.
    uint64_t m_openedMs = 0; // when the port was opened
    PortIdentity m_identity;
    bool m_ended = false;
    int m_status = 1;
    std::function<void()> m_onRunEnd;
};
