// A board's reader loop: the only reader of its serial line. It waits for the line, the engine's
// timer, the run's limits and the watched file together, and hands every received byte, in
// order, to the download engine while it has the line and to the terminal otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Clock.h"
#include "ReadFile.h"

struct BoardContext;
class DownloadEngine;
class ProgramWatch;
class RunPolicy;
class TargetText;
class TerminalBaud;

class ReaderLoop
{
  public:
    struct Parts
    {
        BoardContext& board;
        RunPolicy& policy;
        TerminalBaud& terminalBaud;
        TargetText& text;
        ProgramWatch* watch; // null without --watch
        ImagePtr& image;     // the board's program, replaced by a new version under --watch
        uint64_t openedMs;   // when the port was opened
    };

    // `endRun` ends the board's run with an exit status when its port is lost for good (in a run
    // with one board it ends the program); `stop` says when a board's run is over.
    ReaderLoop(const Parts& parts, std::function<void(int)> endRun, std::function<bool()> stop)
        : m_parts(parts), m_endRun(std::move(endRun)), m_stop(std::move(stop))
    {
    }

    // Runs until `stop` says so (in a run with one board, never).
    void Run();

  private:
    void PortLostForGood();
    void PortLeftWithTheBoard();
    void PortLeftBehind();
    void RestartCutOffDownload();
    void PortWentAway();
    void TryToReattach();
    int64_t NextWaitMs() const;
    bool PortAway() const;
    bool WaitForPort(int64_t timeoutMs);
    void HandleBlock(const uint8_t* block, size_t count);
    void HandleTimeouts();
    bool NewVersionWaits() const;
    void TakeNewVersion();

    Parts m_parts;
    std::function<void(int)> m_endRun;
    std::function<bool()> m_stop;
    // --reconnect: armed while the port is gone, for the next try of its name.
    Deadline m_reattach;
};
