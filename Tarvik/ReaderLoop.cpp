#include "ReaderLoop.h"

#include <cerrno>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "BoardContext.h"
#include "BoardLog.h"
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

namespace
{

enum
{
    READ_BLOCK_SIZE = 256
};

// --reconnect: while the port is gone its descriptor points at /dev/null, and the same name is
// tried again at this interval until the device is back: short against a person plugging a
// board in, long against a busy loop.
const uint32_t kReattachMs = 100;
// A USB serial adapter hands over, a moment after the open, what the board sent while the port
// was closed (its power-on announcement, say). A byte sent before the run started cannot be the
// announcement of a reset that comes after it.
const uint32_t kStaleAfterOpenMs = 50;

void TraceReceivedByte(BoardLog& log, uint8_t ch)
{
    if (IsPrintable(ch))
    {
        log.Print("TVK-Rcvd: 0x%02x '%c'\n", ch, ch);
    }
    else
    {
        log.Print("TVK-Rcvd: 0x%02x '.'\n", ch);
    }
}

} // namespace

// A device that is gone (a USB adapter pulled out, the far end of a pseudo-terminal closed)
// reads as end of file or fails for ever; reading on would only spin.
void ReaderLoop::PortLostForGood()
{
    m_parts.board.log.Error("Lost the serial port: the device has gone away\n");
    m_endRun(1);
}

// The port went away under an engine that follows its board (a USB board's bootloader leaving
// the bus): the download has failed, and the engine waits for the board's next port itself.
void ReaderLoop::PortLeftWithTheBoard()
{
    EngineRun& run = m_parts.policy.Run();
    EnginePhase phase = run.engine->Phase();
    m_parts.board.port.Detach();
    m_parts.policy.TakeReport(run.engine->PortLost(), false);
    run.cutOff = phase == EnginePhase::Asking || phase == EnginePhase::Running;
}

// --reconnect: a download the loss of the port cut off starts again once the board is back,
// where the run resets the board itself and would download the same file again anyway; as it
// does for a port that came back under its name, so for a USB board followed back to its
// application's port.
void ReaderLoop::RestartCutOffDownload()
{
    const Options& options = m_parts.board.options;
    const EngineRun& run = m_parts.policy.Run();
    if (run.active || !run.cutOff || PortAway() || m_stop())
    {
        return;
    }
    if (options.reconnect && options.watchFile && options.resets())
    {
        m_parts.policy.BeginDownload();
    }
}

// The port is away with nothing to bring it back (a USB board's application port that never
// came back): as a port that goes away, it ends the run or is waited for.
void ReaderLoop::PortLeftBehind()
{
    const EngineRun& run = m_parts.policy.Run();
    if (m_stop() || run.active || !PortAway() || m_reattach.Armed())
    {
        return;
    }
    if (!m_parts.board.options.reconnect)
    {
        PortLostForGood();
        return;
    }
    PortWentAway();
}

void ReaderLoop::PortWentAway()
{
    BoardContext& board = m_parts.board;
    board.port.Detach();
    board.line.PortGone();
    board.log.Print("\nThe port '%s' has gone; waiting for it to come back (Ctrl-C ends the "
                    "run)\n",
                    board.port.Path());
    m_parts.policy.PortLost();
    m_reattach.Arm(kReattachMs);
}

void ReaderLoop::TryToReattach()
{
    BoardContext& board = m_parts.board;
    if (!m_reattach.Passed())
    {
        return;
    }
    if (!board.port.Reattach())
    {
        m_reattach.Arm(kReattachMs);
        return;
    }
    m_reattach.Cancel();
    board.log.Print("The port '%s' is back\n", board.port.Path());
    // A download the loss cut off starts again once the board is back, where the run resets the
    // board itself and would download the same file again anyway.
    if (m_parts.policy.Run().cutOff && board.options.watchFile && board.options.resets())
    {
        m_parts.policy.BeginDownload();
    }
}

// How long the next wait may last: -1 for ever, as a plain terminal waits.
int64_t ReaderLoop::NextWaitMs() const
{
    const EngineRun& run = m_parts.policy.Run();
    int64_t wait = EarlierWait(m_parts.policy.LimitLeftMs(), m_reattach.LeftMs());
    wait = EarlierWait(wait, m_parts.policy.KeyWaitLeftMs());
    wait = EarlierWait(wait, m_parts.policy.HintLeftMs());
    // --text: a character that a block cut off waits only so long for the rest of it.
    wait = EarlierWait(wait, m_parts.text.PendingMs());
    // --terminal-baud=auto: a rate that hears nothing is given up on in time.
    wait = EarlierWait(wait, m_parts.terminalBaud.LeftMs());
    if (run.active)
    {
        wait = EarlierWait(wait, run.engine->TimerLeftMs());
    }
    // A new version waits while a download runs and while the port is away; looking at it
    // meanwhile would only spin.
    if (m_parts.watch != nullptr && !NewVersionWaits())
    {
        wait = EarlierWait(wait, m_parts.watch->NextLookMs());
    }
    return wait;
}

// The port is not waited on or read while it is away: gone (--reconnect waits for it), or moved
// off while a USB board is between its ports. Its placeholder reads as end of file at once,
// which says nothing of any device.
bool ReaderLoop::PortAway() const
{
    return m_parts.board.port.IsDetached();
}

// False when the wait ended with nothing to read from the port. Every wait is here, never in a
// read: another program that reads the same device may take the bytes between the two, and a
// read that waited for more would hold off every limit.
bool ReaderLoop::WaitForPort(int64_t timeoutMs)
{
    int watchFd = m_parts.watch != nullptr ? m_parts.watch->Fd() : -1;
    pollfd pfd[2] = {{PortAway() ? -1 : m_parts.board.port.Fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    int rc = poll(pfd, watchFd >= 0 ? 2 : 1, timeoutMs > INT32_MAX ? INT32_MAX : int(timeoutMs));
    if (rc < 0)
    {
        // An interrupted wait is a wait that ran out early; the timers decide whether it did.
        return errno != EINTR;
    }
    if (watchFd >= 0 && (pfd[1].revents & POLLIN))
    {
        m_parts.watch->HandleEvents();
    }
    return pfd[0].revents != 0;
}

void ReaderLoop::HandleBlock(const uint8_t* block, size_t count)
{
    EngineRun& run = m_parts.policy.Run();
    for (size_t i = 0; i < count; ++i)
    {
        if (gDebug)
        {
            TraceReceivedByte(m_parts.board.log, block[i]);
        }
        if (run.active)
        {
            m_parts.policy.TakeReport(run.engine->HandleByte(block[i]), true);
            if (!run.active && run.engine->EndingByteIsTerminals())
            {
                m_parts.board.terminal.StateLog(static_cast<char>(block[i]));
            }
        }
        else
        {
            m_parts.board.terminal.StateLog(static_cast<char>(block[i]));
        }
    }
}

// A download under way, from its first request to the bootloader, finishes (or fails) before a
// new version replaces its image, and so does a board that is between its ports (a USB board's
// application port is followed back after every download); while the port is gone a new version
// waits for it: it is downloaded once the board is back.
bool ReaderLoop::NewVersionWaits() const
{
    const EngineRun& run = m_parts.policy.Run();
    EnginePhase phase = run.active ? run.engine->Phase() : EnginePhase::Ended;
    bool downloading = phase == EnginePhase::Asking || phase == EnginePhase::Running;
    return downloading || PortAway();
}

void ReaderLoop::TakeNewVersion()
{
    if (m_parts.watch == nullptr || NewVersionWaits())
    {
        return;
    }
    FileInfo* image = m_parts.watch->TakeNewImage();
    if (image == nullptr)
    {
        return;
    }
    m_parts.image.reset(image);
    m_parts.board.image = image;
    m_parts.policy.BeginNewVersion();
}

// Timers, limits and the watched file are looked at after every wait, also after a block: a
// target that never stops talking must not hold them off.
void ReaderLoop::HandleTimeouts()
{
    EngineRun& run = m_parts.policy.Run();
    if (run.active && run.engine->TimerLeftMs() == 0)
    {
        m_parts.policy.TakeReport(run.engine->HandleTimer(), false);
    }
    m_parts.terminalBaud.Timer();
    m_parts.policy.CheckLimits();
    TakeNewVersion();
}

void ReaderLoop::Run()
{
    BoardContext& board = m_parts.board;
    uint8_t block[READ_BLOCK_SIZE];

    // A run that waits for its bootloader to announce itself takes nothing that was on the line
    // before it began for the announcement: what waits there, and what an adapter hands over in
    // the first moments after the open, is dropped before the wait begins.
    if (board.options.HasAJob() && !board.options.asks())
    {
        int64_t left = MsUntil(m_parts.openedMs + kStaleAfterOpenMs, NowMs());
        if (left > 0)
        {
            usleep(static_cast<useconds_t>(left * 1000));
        }
        tcflush(board.port.Fd(), TCIFLUSH);
    }
    board.log.Print("ReaderThread started\n");
    m_parts.policy.BeginDownload();
    while (!m_stop())
    {
        if (WaitForPort(NextWaitMs()))
        {
            size_t bytesRead = board.port.Read(block, sizeof block);
            if (bytesRead == 0 && board.port.LastReadLostDevice())
            {
                const EngineRun& run = m_parts.policy.Run();
                if (run.active && run.engine->FollowsLostPort())
                {
                    PortLeftWithTheBoard();
                }
                else if (!board.options.reconnect)
                {
                    PortLostForGood();
                    break;
                }
                else
                {
                    PortWentAway();
                }
            }
            // The search runs only once the download has given the line up.
            if (m_parts.terminalBaud.TakesInput())
            {
                m_parts.terminalBaud.Take(block, bytesRead);
            }
            else
            {
                HandleBlock(block, bytesRead);
                m_parts.terminalBaud.Heard(block, bytesRead);
            }
        }
        // --text: the block's text is shown as one run.
        m_parts.text.Flush();
        if (m_reattach.Armed())
        {
            TryToReattach();
        }
        HandleTimeouts();
        PortLeftBehind();
        RestartCutOffDownload();
    }
}
