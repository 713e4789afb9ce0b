#include "ReaderLoop.h"

#include <cerrno>
#include <memory>
#include <poll.h>

#include "ChipMemory.h"
#include "Clock.h"
#include "Console.h"
#include "Engines.h"
#include "HexDump.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "RunPolicy.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "TerminalBaud.h"
#include "Terminal.h"
#include "WatchReload.h"

enum
{
    READ_BLOCK_SIZE = 256
};

static void TraceReceivedByte(uint8_t ch)
{
    if (IsPrintable(ch))
    {
        Log("TVK-Rcvd: 0x%02x '%c'\n", ch, ch);
    }
    else
    {
        Log("TVK-Rcvd: 0x%02x '.'\n", ch);
    }
}

// A device that is gone (a USB adapter pulled out, the far end of a pseudo-terminal closed)
// reads as end of file or fails for ever; reading on would only spin.
[[noreturn]] static void SerialPortLost()
{
    LogError("Lost the serial port: the device has gone away\n");
    ConsoleExit(1);
}

// --reconnect: while the port is gone its descriptor points at /dev/null, and the same name is
// tried again at this interval until the device is back: short against a person plugging a
// board in, long against a busy loop.
static const uint32_t kReattachMs = 100;
static bool gPortGone = false;
static Deadline gReattach;

static void PortWentAway(SerialPort* port, EngineRun* run)
{
    port->Detach();
    gPortGone = true;
    LineSetPortGone(true);
    Log("\nThe port '%s' has gone; waiting for it to come back (Ctrl-C ends the run)\n",
        port->Path());
    RunPortLost(run);
    gReattach.Arm(kReattachMs);
}

static void TryToReattach(SerialPort* port, EngineRun* run)
{
    if (!gReattach.Passed())
    {
        return;
    }
    if (!port->Reattach())
    {
        gReattach.Arm(kReattachMs);
        return;
    }
    gReattach.Cancel();
    gPortGone = false;
    LineSetPortGone(false);
    Log("The port '%s' is back\n", port->Path());
    // A download the loss cut off starts again once the board is back, where the run resets the
    // board itself and would download the same file again anyway.
    if (run->cutOff && gOptions.watchFile && gOptions.resets())
    {
        RunBeginDownload(run);
    }
}

// How long the next wait may last: -1 for ever, as a plain terminal waits.
static int64_t NextWaitMs(const EngineRun& run)
{
    int64_t wait = EarlierWait(RunLimitLeftMs(run), gReattach.LeftMs());
    wait = EarlierWait(wait, RunKeyWaitLeftMs(run));
    // --text: a character that a block cut off waits only so long for the rest of it.
    wait = EarlierWait(wait, TargetTextPendingMs());
    // --terminal-baud=auto: a rate that hears nothing is given up on in time.
    wait = EarlierWait(wait, TerminalBaudLeftMs());
    if (run.active)
    {
        wait = EarlierWait(wait, run.engine->TimerLeftMs());
    }
    // A new version waits while a download runs, and while the port is gone; looking at it
    // meanwhile would only spin.
    if (!gPortGone && (!run.active || run.engine->Phase() != EnginePhase::Running))
    {
        wait = EarlierWait(wait, WatchNextLookMs());
    }
    return wait;
}

// False when the wait ended with nothing to read from the port. Every wait is here, never in a
// read: another program that reads the same device may take the bytes between the two, and a
// read that waited for more would hold off every limit.
// The port is not waited on or read while it is away: gone (--reconnect waits for it), or moved
// off by the engine while a USB board is between its ports.
static bool PortAway(const EngineRun& run)
{
    return gPortGone || (run.active && run.engine->PortAway());
}

static bool WaitForPort(SerialPort* port, const EngineRun& run, int64_t timeoutMs)
{
    int watchFd = WatchFd();
    // An away port's placeholder reads as end of file at once: it is not waited on.
    pollfd pfd[2] = {{PortAway(run) ? -1 : port->Fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    int rc = poll(pfd, watchFd >= 0 ? 2 : 1, timeoutMs > INT32_MAX ? INT32_MAX : int(timeoutMs));
    if (rc < 0)
    {
        // An interrupted wait is a wait that ran out early; the timers decide whether it did.
        return errno != EINTR;
    }
    if (watchFd >= 0 && (pfd[1].revents & POLLIN))
    {
        WatchHandleEvents();
    }
    return pfd[0].revents != 0;
}

static void HandleBlock(EngineRun* run, const uint8_t* block, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (gDebug)
        {
            TraceReceivedByte(block[i]);
        }
        if (run->active)
        {
            RunTakeReport(run, run->engine->HandleByte(block[i]), true);
            if (!run->active && run->engine->EndingByteIsTerminals())
            {
                StateLog(static_cast<char>(block[i]));
            }
        }
        else
        {
            StateLog(static_cast<char>(block[i]));
        }
    }
}

// Timers, limits and the watched file are looked at after every wait, also after a block: a
// target that never stops talking must not hold them off.
static void HandleTimeouts(EngineRun* run)
{
    if (run->active && run->engine->TimerLeftMs() == 0)
    {
        RunTakeReport(run, run->engine->HandleTimer(), false);
    }
    TerminalBaudTimer();
    RunCheckLimits(run);
    // A running download finishes (or fails) before a new version replaces its image.
    bool downloading = run->active && run->engine->Phase() == EnginePhase::Running;
    // While the port is gone a new version waits for it: it is downloaded once the board is back.
    if (run->engine != nullptr && !downloading && !gPortGone && WatchTakeNewImage())
    {
        RunBeginNewVersion(run);
    }
}

void* ReaderThread(void* param)
{
    SerialPort* port = static_cast<SerialPort*>(param);
    uint8_t block[READ_BLOCK_SIZE];

    Log("ReaderThread started\n");
    // What the chip holds, as the run's verified downloads have shown it.
    std::unique_ptr<ChipMemory> memory(new ChipMemory);
    std::unique_ptr<DownloadEngine> engine = MakeRunEngine(memory.get());
    EngineRun run;
    run.engine = engine.get();
    RunBeginDownload(&run);
    for (;;)
    {
        if (WaitForPort(port, run, NextWaitMs(run)))
        {
            size_t bytesRead = port->Read(block, sizeof block);
            if (bytesRead == 0 && port->LastReadLostDevice())
            {
                if (!gOptions.reconnect)
                {
                    SerialPortLost();
                }
                PortWentAway(port, &run);
            }
            // The search runs only once the download has given the line up.
            if (TerminalBaudSearching())
            {
                TerminalBaudTake(block, bytesRead);
            }
            else
            {
                HandleBlock(&run, block, bytesRead);
            }
        }
        // --text: the block's text is shown as one run.
        TargetTextFlush();
        if (gPortGone)
        {
            TryToReattach(port, &run);
        }
        HandleTimeouts(&run);
    }
    return nullptr;
}
