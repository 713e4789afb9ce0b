#include "RunPolicy.h"

#include <termios.h>

#include "Clock.h"
#include "Console.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "SerialPort.h"

// The longest exchange of a download on the line: a page of 512 bytes each way.
static const uint32_t kLongestExchangeBytes = 2 * 512;

void RunEnd(int status)
{
    tcdrain(gSerialPort.Fd());
    ConsoleExit(status);
}

static void UpdateKeyHold(const EngineRun& run)
{
    EnginePhase phase = run.active ? run.engine->Phase() : EnginePhase::Ended;
    LineHoldKeys(phase == EnginePhase::Asking || phase == EnginePhase::Running);
}

static void NoteAnswer(EngineRun* run)
{
    if (run->answeredMs == 0 && run->active && run->engine->Phase() == EnginePhase::Running)
    {
        run->answeredMs = NowMs();
    }
}

void RunBeginDownload(EngineRun* run)
{
    run->beganMs = NowMs();
    run->lastByteMs = run->beganMs;
    run->answeredMs = 0;
    run->active = true;
    RunTakeReport(run, run->engine->Begin(), false);
}

static void ReportResult(EngineRun* run, bool succeeded)
{
    if (gOptions.exitAfterDownload)
    {
        RunEnd(succeeded ? 0 : 1);
    }
    if (!succeeded && gOptions.watchFile)
    {
        Log("Waiting for the next change of '%s'\n", gDownloadFileName);
    }
    (void)run;
}

void RunTakeReport(EngineRun* run, EngineReport report, bool byteArrived)
{
    if (byteArrived)
    {
        run->lastByteMs = NowMs();
    }
    NoteAnswer(run);
    switch (report)
    {
    case EngineReport::Continue:
        break;
    case EngineReport::Succeeded:
    case EngineReport::Failed:
        run->active = run->engine->HoldsLine();
        // Held keys go out once the download has ended, before anything else happens.
        LineHoldKeys(false);
        ReportResult(run, report == EngineReport::Succeeded);
        break;
    case EngineReport::Terminal:
        run->active = false;
        break;
    }
    UpdateKeyHold(*run);
}

int64_t RunLimitLeftMs(const EngineRun& run)
{
    bool limited = gOptions.exitAfterDownload || gOptions.watchFile;
    if (!limited || !run.active)
    {
        return -1;
    }
    EnginePhase phase = run.engine->Phase();
    uint64_t deadline;
    if (phase == EnginePhase::Waiting || phase == EnginePhase::Asking)
    {
        // Under --watch the bootloader may take as long as the user needs to reset the board;
        // an engine that asks for it keeps its own window.
        if (!gOptions.exitAfterDownload || run.engine->TimesItsOwnWait())
        {
            return -1;
        }
        deadline = run.beganMs + gOptions.waitMs;
    }
    else if (phase == EnginePhase::Running)
    {
        deadline = run.lastByteMs + gOptions.stallMs + LineTimeMs(kLongestExchangeBytes);
    }
    else
    {
        return -1;
    }
    uint64_t now = NowMs();
    return now >= deadline ? 0 : int64_t(deadline - now);
}

void RunCheckLimits(EngineRun* run)
{
    if (RunLimitLeftMs(*run) != 0)
    {
        return;
    }
    if (run->engine->Phase() == EnginePhase::Running)
    {
        LogError("The target stopped answering: nothing for %.1f s while waiting for %s\n",
                 gOptions.stallMs / 1000.0, run->engine->Awaiting());
    }
    else
    {
        LogError("No bootloader answered within %.1f s: waited for %s. Reset the board, and "
                 "check the port, the rate and the protocol\n",
                 gOptions.waitMs / 1000.0, run->engine->Awaiting());
    }
    run->active = false;
    LineHoldKeys(false);
    ReportResult(run, false);
}
