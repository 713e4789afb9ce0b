/*
 * Holds the download's phase, its result and a single engine timer, all in file-level variables
 * without a lock. The phase leaves Finished only through DownloadRearm. The timer is a deadline
 * that fires nothing by itself: the caller polls EngineTimerLeftMs and then calls FireEngineTimer.
 */
#include "DownloadRun.h"

#include <ctime>

RunSettings gRunSettings;

// Touched only by the reader thread once it runs.
static DownloadPhase gPhase = DownloadPhase::Idle;
static bool gSucceeded = false;
static uint64_t gTimerDeadline = 0;
// Null means that no timer is armed, whatever the deadline says.
static TimeoutHandler gTimerHandler = nullptr;

uint64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

void DownloadStarted()
{
    if (gPhase == DownloadPhase::Idle)
    {
        gPhase = DownloadPhase::Running;
    }
}

void DownloadSucceeded()
{
    gPhase = DownloadPhase::Finished;
    gSucceeded = true;
}

void DownloadFailed()
{
    gPhase = DownloadPhase::Finished;
    gSucceeded = false;
}

DownloadPhase CurrentDownloadPhase()
{
    return gPhase;
}

bool LastDownloadSucceeded()
{
    return gSucceeded;
}

void DownloadRearm()
{
    gPhase = DownloadPhase::Idle;
    gSucceeded = false;
    CancelEngineTimer();
}

void ArmEngineTimer(uint32_t ms, TimeoutHandler handler)
{
    gTimerDeadline = NowMs() + ms;
    gTimerHandler = handler;
}

void CancelEngineTimer()
{
    gTimerHandler = nullptr;
}

int EngineTimerLeftMs()
{
    if (gTimerHandler == nullptr)
    {
        return -1;
    }
    uint64_t now = NowMs();
    return now >= gTimerDeadline ? 0 : int(gTimerDeadline - now);
}

StatePtrProxy FireEngineTimer(StatePtrProxy current)
{
    TimeoutHandler handler = gTimerHandler;
    // Cleared before the call, so that a timer the handler arms itself survives.
    gTimerHandler = nullptr;
    return handler ? handler() : current;
}

uint32_t LineTimeMs(uint32_t bytes)
{
    // Ten bits a character: start, eight data bits, stop.
    uint32_t rate = gRunSettings.baudRate ? gRunSettings.baudRate : 38400;
    // Rounded up: 128 bytes at 38400 take 33.3 ms and give 34.
    return uint32_t((uint64_t(bytes) * 10 * 1000 + rate - 1) / rate);
}
