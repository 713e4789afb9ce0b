// What a run makes of its download: the limits on waiting (--wait, --stall), the result and
// the exit status under --exit, the summary line, the keys held while the download runs, and
// what --watch says after a failure. It reads the engine's reports; it never talks to the
// bootloader itself.
#pragma once

#include <cstdint>

#include "Engine.h"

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

// The download begins: Begin() is called on the engine and its report taken.
void RunBeginDownload(EngineRun* run);
// The same for a new version of the watched file, which it announces first.
void RunBeginNewVersion(EngineRun* run);

// The engine's report after a byte or its timer (byteArrived: the report is for a byte).
void RunTakeReport(EngineRun* run, EngineReport report, bool byteArrived);

// Milliseconds until a limit of the run runs out (-1: none applies now), and until held keys
// may go out without a report; the check of both.
int64_t RunLimitLeftMs(const EngineRun& run);
int64_t RunKeyWaitLeftMs(const EngineRun& run);
void RunCheckLimits(EngineRun* run);

// The port has gone (--reconnect): a download under way has failed, and under --exit the run
// ends with status 1.
void RunPortLost(EngineRun* run);

// Ends the program with the status a run with --exit ends with when its download has ended:
// 0 for a confirmed download, 1 otherwise. The line is drained first, so that the last command
// reaches the target before the port closes.
[[noreturn]] void RunEnd(int status);
