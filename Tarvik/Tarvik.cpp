// The program's shared core: the reader thread, the send functions, the glue between the
// framing module and the rest, and the shared download state.
#include "Tarvik.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "Console.h"
#include "DownloadImage.h"
#include "DownloadRun.h"
#include "Engine.h"
#include "FileWatch.h"
#include "I2C_SerialDongle.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "ReadFile.h"
#include "ResetLine.h"
#include "SerialPort.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"

// The two global objects, defined together so that the port is built first and the dongle,
// which may report a failure of its own while it is built, second.
SerialPort gSerialPort;
I2C_SerialDongle gSerialDongle;

bool gMegaLoad = false;
bool gDongle = false;

DeviceInfo gDeviceInfo = {};
uint32_t gRetryCount = 0;
uint8_t gSerialDongleAddr = 0;

enum
{
    READ_BLOCK_SIZE = 256
};

static bool IsPrintable(uint8_t ch)
{
    return ch >= 0x20 && ch <= 0x7E;
}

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

static StatePtr FirstState()
{
    if (gMegaLoad)
    {
        return StateDownload;
    }
    if (gRunSettings.resetLine)
    {
        return StartSTK500Sync();
    }
    return StartSTK500();
}

// A device that is gone (a USB adapter pulled out, the far end of a pseudo-terminal closed)
// reads as end of file or fails for ever; reading on would only spin.
[[noreturn]] static void SerialPortLost()
{
    LogError("Lost the serial port: the device has gone away\n");
    ConsoleExit(1);
}

// The reader thread's own record of the engine: whether one holds the line, and when the
// target last sent a byte, for the limits of a run that must end by itself.
struct EngineWatch
{
    bool engineActive = false;
    uint64_t startMs = 0;
    uint64_t lastByteMs = 0;
};

static const char* AwaitedByEngine(StatePtr state)
{
    return gMegaLoad ? MegaLoadAwaiting(state) : Stk500Awaiting();
}

[[noreturn]] static void EndRunWithResult()
{
    // The last command (MegaLoad's execute code) must reach the target before the port closes.
    tcdrain(gSerialPort.Fd());
    ConsoleExit(LastDownloadSucceeded() ? 0 : 1);
}

// Called after every byte and every timer: notices the engine's end, and with --exit ends
// the run with the download's result.
static StatePtr AfterEngineStep(StatePtr state, EngineWatch* watch)
{
    if (watch->engineActive && state == StateLog)
    {
        watch->engineActive = false;
        if (CurrentDownloadPhase() != DownloadPhase::Finished)
        {
            DownloadFailed();
        }
    }
    if (CurrentDownloadPhase() == DownloadPhase::Finished)
    {
        watch->engineActive = false;
        CancelEngineTimer();
        if (gRunSettings.exitAfterDownload)
        {
            EndRunWithResult();
        }
    }
    return state;
}

// With --exit nothing may wait for ever: the bootloader gets its window to answer (an
// actively synchronising engine keeps its own), and once it has, the target may fall silent
// for no longer than the stall limit plus the time the longest exchange takes on the line.
static int64_t RunLimitLeftMs(const EngineWatch& watch)
{
    if (!gRunSettings.exitAfterDownload || !watch.engineActive)
    {
        return -1;
    }
    uint64_t now = NowMs();
    uint64_t deadline;
    if (CurrentDownloadPhase() == DownloadPhase::Idle)
    {
        if (gRunSettings.resetLine && !gMegaLoad)
        {
            return -1;
        }
        deadline = watch.startMs + gRunSettings.waitMs;
    }
    else
    {
        deadline = watch.lastByteMs + gRunSettings.stallMs + LineTimeMs(2 * 512);
    }
    return now >= deadline ? 0 : int64_t(deadline - now);
}

static void ReportRunLimit(StatePtr state)
{
    if (CurrentDownloadPhase() == DownloadPhase::Idle)
    {
        LogError("No bootloader answered within %.1f s: waited for %s. Reset the board, and "
                 "check the port, the rate and the protocol\n",
                 gRunSettings.waitMs / 1000.0, AwaitedByEngine(state));
    }
    else
    {
        LogError("The target stopped answering: nothing for %.1f s while waiting for %s\n",
                 gRunSettings.stallMs / 1000.0, AwaitedByEngine(state));
    }
    DownloadFailed();
}

// The program file, when the run downloads it again whenever it changes.
static FileWatch* gFileWatch = nullptr;

// How long the next wait on the port may last: -1 for ever, as a plain terminal waits.
static int NextWaitMs(const EngineWatch& watch)
{
    int64_t wait = EngineTimerLeftMs();
    // A new version waits while a download runs; looking at it meanwhile would only spin.
    bool lookAtFile = gFileWatch != nullptr && CurrentDownloadPhase() != DownloadPhase::Running;
    int64_t limits[] = {RunLimitLeftMs(watch), lookAtFile ? gFileWatch->NextLookMs() : -1};
    for (int64_t limit : limits)
    {
        if (limit >= 0 && (wait < 0 || limit < wait))
        {
            wait = limit;
        }
    }
    return int(wait);
}

// False when the wait ended with nothing to read from the port.
static bool WaitForPort(SerialPort* port, int timeoutMs)
{
    int watchFd = gFileWatch ? gFileWatch->Fd() : -1;
    if (timeoutMs < 0 && watchFd < 0)
    {
        return true; // the read itself blocks
    }
    pollfd pfd[2] = {{port->Fd(), POLLIN, 0}, {watchFd, POLLIN, 0}};
    int rc = poll(pfd, watchFd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0)
    {
        // An interrupted wait is a wait that ran out early; the timers decide whether it did.
        return errno != EINTR;
    }
    if (watchFd >= 0 && (pfd[1].revents & POLLIN))
    {
        gFileWatch->HandleEvents();
    }
    return pfd[0].revents != 0;
}

// A new version of the watched file replaces the image once no download is under way: a
// running one finishes (or fails) first, and no response is being collected when the engine
// starts afresh.
static StatePtr ReloadWatchedFile(StatePtr state, EngineWatch* watch)
{
    if (CurrentDownloadPhase() == DownloadPhase::Running || !gFileWatch->TakeSettledChange())
    {
        return state;
    }
    FileInfo* image = ReadFile(gDownloadFileName);
    if (image == nullptr)
    {
        Log("'%s' did not load; waiting for its next change\n", gDownloadFileName);
        return state;
    }
    FreeFile(gDownloadInfo);
    gDownloadInfo = image;
    Log("\nFile '%s' changed: a new download begins\n", gDownloadFileName);
    DownloadRearm();
    if (gRunSettings.resetLine && !PulseResetLine(gSerialPort.Fd()))
    {
        // Without modem lines, opening the port is what resets the board.
        if (!ReopenLine(gSerialPort.Fd()) && !isatty(gSerialPort.Fd()))
        {
            SerialPortLost();
        }
    }
    watch->startMs = NowMs();
    state = FirstState();
    watch->engineActive = state != StateLog;
    return state;
}

static StatePtr HandleTimeouts(StatePtr state, EngineWatch* watch)
{
    if (gFileWatch != nullptr)
    {
        state = ReloadWatchedFile(state, watch);
    }
    if (EngineTimerLeftMs() == 0)
    {
        state = FireEngineTimer(state);
        if (state == nullptr)
        {
            state = StateLog;
        }
    }
    if (RunLimitLeftMs(*watch) == 0)
    {
        ReportRunLimit(state);
    }
    return AfterEngineStep(state, watch);
}

static StatePtr HandleBlock(StatePtr state, const uint8_t* block, size_t bytesRead,
                            EngineWatch* watch)
{
    if (bytesRead > 0)
    {
        watch->lastByteMs = NowMs();
    }
    for (size_t i = 0; i < bytesRead; ++i)
    {
        if (gDebug)
        {
            TraceReceivedByte(block[i]);
        }
        state = state(static_cast<char>(block[i]));
        if (state == nullptr)
        {
            state = StateLog;
        }
        state = AfterEngineStep(state, watch);
    }
    return state;
}

void* ReaderThread(void* param)
{
    SerialPort* port = static_cast<SerialPort*>(param);
    StatePtr state = nullptr;
    uint8_t block[READ_BLOCK_SIZE];
    EngineWatch watch;

    Log("ReaderThread started\n");
    if (gRunSettings.watchFile)
    {
        gFileWatch = new FileWatch;
        if (!gFileWatch->Start(gDownloadFileName))
        {
            delete gFileWatch;
            gFileWatch = nullptr;
        }
    }
    watch.startMs = NowMs();
    state = FirstState();
    watch.engineActive = state != StateLog;
    state = AfterEngineStep(state, &watch);
    for (;;)
    {
        if (WaitForPort(port, NextWaitMs(watch)))
        {
            size_t bytesRead = port->Read(block, sizeof block);
            if (bytesRead == 0 && port->LastReadLostDevice())
            {
                SerialPortLost();
            }
            state = HandleBlock(state, block, bytesRead, &watch);
        }
        // Also after a block: a target that never stops talking must not hold the timers off.
        state = HandleTimeouts(state, &watch);
    }
    return nullptr;
}

// Each command of an engine leaves in one write or, for the longer ones, in several writes
// under this lock; console keys take it for their one byte.
static std::mutex gCommandMutex;

WholeCommand::WholeCommand()
{
    gCommandMutex.lock();
}

WholeCommand::~WholeCommand()
{
    gCommandMutex.unlock();
}

void SendConsoleKey(uint8_t key)
{
    std::lock_guard<std::mutex> lock(gCommandMutex);
    gSerialPort.Write(&key, 1);
}

void SendByte(uint8_t ch)
{
    if (gDebug)
    {
        Log("Sending: 0x%02x\n", ch);
    }
    gSerialPort.Write(&ch, 1);
}

void SendData(const void* buf, size_t bytesToWrite)
{
    if (gDebug)
    {
        DumpMem("Send", 0, buf, static_cast<uint32_t>(bytesToWrite));
    }
    gSerialPort.Write(buf, bytesToWrite);
}

StatePtrProxy StateLog(char ch)
{
    PKT_ProcessChar(static_cast<uint8_t>(ch), nullptr);
    return StateLog;
}

StatePtrProxy StateDownload(char ch)
{
    if (ch == '>')
    {
        DownloadStarted();
        SendByte('<');
        gDeviceInfo = DeviceInfo{};
        return StateMegaDeviceId;
    }
    StateLog(ch);
    return StateDownload;
}

static void PacketTextChar(uint8_t ch, void* /*userData*/)
{
    if (gRunSettings.plainTargetText)
    {
        Log("%c", ch);
        return;
    }
    Log("\x1b[1;32m%c\x1b[0m", ch);
}

static void PacketSendChar(uint8_t ch, void* /*userData*/)
{
    if (gDebug)
    {
        Log("Sending: 0x%02x\n", ch);
    }
    SendByte(ch);
}

static void PacketReceived(PKT_Packet* packet, void* /*userData*/)
{
    gSerialDongle.PacketReceived(packet);
}

void InstallFramingGlue()
{
    PKT_TextChar = PacketTextChar;
    PKT_SendChar = PacketSendChar;
    PKT_PacketReceived = PacketReceived;
}

static void DumpLine(const char* prefix, uint32_t address, const uint8_t* bytes, uint32_t count)
{
    LogLineLock line;
    Log("%s: %04x: ", prefix, address);
    for (uint32_t i = 0; i < 16; ++i)
    {
        if (i < count)
        {
            Log("%02X ", bytes[i]);
        }
        else
        {
            Log("   ");
        }
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        Log("%c", IsPrintable(bytes[i]) ? bytes[i] : '.');
    }
    Log("\n");
}

void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(inData);
    for (uint32_t byteOffset = 0; byteOffset < numBytes; byteOffset += 16)
    {
        uint32_t left = numBytes - byteOffset;
        DumpLine(prefix, address + byteOffset, bytes + byteOffset, left < 16 ? left : 16);
    }
}

void LogUnrecognizedChar(char ch, const char* label)
{
    LogError("Unrecognized character received: 0x%02x while waiting for %s\n",
             static_cast<uint8_t>(ch), label);
}
