// What a board's run makes of its download: the limits on waiting (--wait, --stall), the result
// and the exit status under --exit, the summary line, the keys held while the download runs,
// and what --watch says after a failure. It reads the engine's reports; it never talks to the
// bootloader itself.
#pragma once

#include <cstdint>
#include <functional>

#include "Engine.h"

struct BoardContext;
class TerminalBaud;

struct EngineRun
{
    DownloadEngine* engine = nullptr; // null: the run is a terminal only
    bool active = false;              // the engine has the line
    uint64_t beganMs = 0;             // when the download began
    uint64_t answeredMs = 0;          // when the bootloader first answered; 0 before
    uint64_t lastByteMs = 0;          // when the target last sent a byte
    bool cutOff = false;              // the port went away while the download ran
    bool terminalsLine = true;        // the line is the terminal's again (after the download)
    // After a download: held keys wait for the started application until then (0: they do not).
    uint64_t keysWaitForAppMs = 0;
};

// How a download ended, for the board's results.
struct DownloadResult
{
    bool ended = false;     // a download has ended in this run
    bool succeeded = false; // ... confirmed
    TransferCounts counts;
    double seconds = 0; // from the bootloader's first answer
};

class RunPolicy
{
  public:
    // `endRun` ends the board's run with an exit status (under --exit, or when its port is lost
    // for good); in a run with one board it ends the program.
    RunPolicy(BoardContext& board, TerminalBaud& terminalBaud, std::function<void(int)> endRun)
        : m_board(board), m_terminalBaud(terminalBaud), m_endRun(std::move(endRun))
    {
    }
    RunPolicy(const RunPolicy&) = delete;
    RunPolicy& operator=(const RunPolicy&) = delete;

    EngineRun& Run() { return m_run; }
    const DownloadResult& LastResult() const { return m_result; }

    // The download begins: Begin() is called on the engine and its report taken.
    void BeginDownload();
    // The same for a new version of the watched file, which it announces first.
    void BeginNewVersion();

    // The engine's report after a byte or its timer (byteArrived: the report is for a byte).
    void TakeReport(EngineReport report, bool byteArrived);

    // Milliseconds until a limit of the run runs out (-1: none applies now), and until held keys
    // may go out without a report; the check of both.
    int64_t LimitLeftMs() const;
    int64_t KeyWaitLeftMs() const;
    void CheckLimits();
    // Milliseconds until a hint for the person is due (-1: none); CheckLimits gives it.
    int64_t HintLeftMs() const;

    // The port has gone (--reconnect): a download under way has failed, and under --exit the run
    // ends with status 1.
    void PortLost();

    // Ends the board's run with the status a run with --exit ends with when its download has
    // ended: 0 for a confirmed download, 1 otherwise. The line is drained first, so that the
    // last command reaches the target before the port closes.
    void End(int status);

  private:
    uint64_t StallDeadlineMs() const;
    bool AskingInOwnWindow() const;
    bool KeysWait(uint64_t now) const;
    int64_t KeyWaitLeftMs(uint64_t now) const;
    void UpdateKeyHold();
    void NoteAnswer();
    void HoldKeysForTheReset();
    void LogSummary();
    void LogBackupSummary(double seconds, double rate);
    void ReportResult(bool succeeded);
    void TerminalTakesTheLine();
    bool Bounded() const;
    bool AnnouncementHintWaits() const;
    void HintWhileNothingAnnounces();

    BoardContext& m_board;
    TerminalBaud& m_terminalBaud;
    std::function<void(int)> m_endRun;
    EngineRun m_run;
    DownloadResult m_result;
    bool m_announcementHinted = false;
};
