#include "RunPolicy.h"

#include <string>

#include "Clock.h"
#include "Console.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "Protocols.h"
#include "SerialPort.h"
#include "TerminalBaud.h"

// The longest exchange of a download on the line: a page of 512 bytes each way.
static const uint32_t kLongestExchangeBytes = 2 * 512;

void RunEnd(int status)
{
    gSerialPort.DrainOutput();
    ConsoleExit(status);
}

// When a download that runs counts as stalled: nothing from the target for the stall time, and
// the longest exchange's time on the line on top.
static uint64_t StallDeadlineMs(const EngineRun& run)
{
    return run.lastByteMs + gOptions.stallMs + LineTimeMs(kLongestExchangeBytes);
}

// While an engine asks within a window of its own, keys wait for as long as the window lasts.
static bool AskingInOwnWindow(const EngineRun& run)
{
    return run.active && run.engine->Phase() == EnginePhase::Asking &&
           run.engine->TimesItsOwnWait();
}

// Keys wait while the download runs and then, after a stock bootloader, until the application
// it starts can take them. They never wait for ever: a bootloader that answers nothing for the
// stall time (or an application's '>' or 0x00 taken for a bootloader's) lets them go.
static bool KeysWait(const EngineRun& run, uint64_t now)
{
    // While a USB board is between its ports there is nothing to send them to yet.
    if (run.keysWaitForAppMs > now || AskingInOwnWindow(run) ||
        (run.active && run.engine->PortAway()))
    {
        return true;
    }
    EnginePhase phase = run.active ? run.engine->Phase() : EnginePhase::Ended;
    bool downloading = phase == EnginePhase::Asking || phase == EnginePhase::Running;
    return downloading && now < StallDeadlineMs(run);
}

// Milliseconds until KeysWait may change with time alone; -1: not before the next report.
static int64_t KeyWaitLeftMs(const EngineRun& run, uint64_t now)
{
    if (run.keysWaitForAppMs > now)
    {
        return int64_t(run.keysWaitForAppMs - now);
    }
    if (AskingInOwnWindow(run) || !KeysWait(run, now))
    {
        return -1;
    }
    return int64_t(StallDeadlineMs(run) - now);
}

static void UpdateKeyHold(const EngineRun& run)
{
    LineHoldKeys(KeysWait(run, NowMs()));
}

static void NoteAnswer(EngineRun* run)
{
    if (run->answeredMs == 0 && run->active && run->engine->Phase() == EnginePhase::Running)
    {
        run->answeredMs = NowMs();
    }
}

// A download that resets the board holds the keys from before the reset: a key that went out
// meanwhile would meet the bootloader as it starts.
static void HoldKeysForTheReset()
{
    if (gOptions.asks() || gOptions.resets())
    {
        LineHoldKeys(true);
    }
}

void RunBeginDownload(EngineRun* run)
{
    // Before anything else touches the line (the download's rate, then the reset).
    HoldKeysForTheReset();
    run->cutOff = false;
    run->keysWaitForAppMs = 0;
    run->beganMs = NowMs();
    run->lastByteMs = run->beganMs;
    run->answeredMs = 0;
    run->active = true;
    run->terminalsLine = false;
    TerminalBaudDownloadBegins();
    RunTakeReport(run, run->engine->Begin(), false);
}

void RunBeginNewVersion(EngineRun* run)
{
    // Held before the change is announced: a key typed on seeing it must not meet the reset.
    HoldKeysForTheReset();
    Log("\nFile '%s' changed: a new download begins\n", gDownloadFileName);
    RunBeginDownload(run);
}

// "25494" as "25,494".
static std::string WithThousands(uint32_t value)
{
    std::string digits = std::to_string(value);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
    {
        digits.insert(size_t(at), ",");
    }
    return digits;
}

// One line after a download that succeeded: how much, how it was confirmed, how long it took
// from the bootloader's first answer.
static void LogSummary(const EngineRun& run)
{
    uint64_t from = run.answeredMs != 0 ? run.answeredMs : run.beganMs;
    double seconds = double(NowMs() - from) / 1000.0;
    uint32_t confirmed = run.engine->BytesConfirmed();
    uint32_t written = run.engine->BytesWritten();
    double rate = seconds > 0 ? confirmed / 1024.0 / seconds : 0;
    if (gOptions.readPath != nullptr)
    {
        Log("Read %s bytes of flash in %.1f s (%.1f KiB/s) and saved them to '%s'\n",
            WithThousands(confirmed).c_str(), seconds, rate, gOptions.readPath);
        return;
    }
    std::string what = "Wrote " + WithThousands(written) + " bytes";
    if (written != confirmed)
    {
        what = "Wrote " + WithThousands(written) + " of " + WithThousands(confirmed) +
               " bytes (the other pages held them already)";
    }
    // A protocol that cannot read (MegaLoad's bootloader acknowledges each page) is only ever
    // chosen, never found by a search.
    if (gOptions.Protocol().readsBack)
    {
        Log("%s and verified %s in %.1f s (%.1f KiB/s)\n", what.c_str(),
            written != confirmed ? "all of them" : "them", seconds, rate);
    }
    else
    {
        Log("%s, every page acknowledged, in %.1f s (%.1f KiB/s)\n", what.c_str(), seconds, rate);
    }
}

static void ReportResult(EngineRun* run, bool succeeded)
{
    if (succeeded && (gOptions.scripted() || gVerbose))
    {
        LogSummary(*run);
    }
    if (gOptions.exitAfterDownload)
    {
        RunEnd(succeeded ? 0 : 1);
    }
    if (!succeeded && gOptions.watchFile)
    {
        Log("Waiting for the next change of '%s'\n", gDownloadFileName);
    }
}

void RunPortLost(EngineRun* run)
{
    run->keysWaitForAppMs = 0;
    EnginePhase phase = run->active ? run->engine->Phase() : EnginePhase::Ended;
    // A download that has ended (its engine may still read the line) has nothing to cut off.
    bool running = phase == EnginePhase::Asking || phase == EnginePhase::Running;
    if (running || gOptions.exitAfterDownload)
    {
        LogError("The download was cut off: the port went away\n");
        run->cutOff = running;
        run->active = false;
        LineHoldKeys(false);
        ReportResult(run, false);
    }
}

// Once the download has ended, the line is the terminal's: with --terminal-baud at its own rate.
// Also while the engine still reads the line for a byte the bootloader may send, since the
// application's first bytes come at the terminal's rate; but not before a USB board's port is
// back.
static void TerminalTakesTheLine(EngineRun* run)
{
    bool ended =
        !run->active || (run->engine->Phase() == EnginePhase::Ended && !run->engine->PortAway());
    if (!run->terminalsLine && ended)
    {
        run->terminalsLine = true;
        TerminalBaudTerminalBegins();
    }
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
        // Held keys go out once the download has ended, before anything else happens; after a
        // stock bootloader, once its application runs (a run that ends here sends them at once).
        if (report == EngineReport::Succeeded && !gOptions.exitAfterDownload &&
            run->engine->ApplicationStartMs() > 0)
        {
            run->keysWaitForAppMs = NowMs() + run->engine->ApplicationStartMs();
        }
        UpdateKeyHold(*run);
        ReportResult(run, report == EngineReport::Succeeded);
        break;
    case EngineReport::Terminal:
        run->active = false;
        break;
    }
    UpdateKeyHold(*run);
    TerminalTakesTheLine(run);
}

// The runs whose downloads are bounded: those that end or repeat by themselves, and those that
// ask for their bootloader or read the flash, where nothing else would ever end a download whose
// board fell silent (the plain announcing run waits as long as it takes).
static bool Bounded()
{
    return gOptions.exitAfterDownload || gOptions.watchFile || gOptions.asks() ||
           gOptions.resets() || gOptions.readPath != nullptr;
}

int64_t RunLimitLeftMs(const EngineRun& run)
{
    bool limited = Bounded();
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
        deadline = StallDeadlineMs(run);
    }
    else
    {
        return -1;
    }
    return MsUntil(deadline, NowMs());
}

int64_t RunKeyWaitLeftMs(const EngineRun& run)
{
    return KeyWaitLeftMs(run, NowMs());
}

void RunCheckLimits(EngineRun* run)
{
    UpdateKeyHold(*run);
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
        LogError("No bootloader answered within %.1f s: waited for %s. %s\n",
                 gOptions.waitMs / 1000.0, run->engine->Awaiting(), run->engine->SilenceAdvice());
    }
    run->active = false;
    LineHoldKeys(false);
    ReportResult(run, false);
}
