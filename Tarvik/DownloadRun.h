// How a run treats its download, beyond the terminal: the opt-in settings from the command
// line, the engines' report of how the download went, and the clock that engines and the
// reader thread wait on.
#pragma once

#include <cstdint>

#include "State.h"

// Settings, written by main before the reader thread exists and only read afterwards.
struct RunSettings
{
    bool resetLine = false;         // --reset: pulse the reset line, synchronise actively
    bool exitAfterDownload = false; // --exit: the download's result ends the run
    bool watchFile = false;         // --watch: download again whenever the file changes
    uint32_t waitMs = 10000;        // --wait: how long the bootloader may take to answer
    uint32_t stallMs = 3000;        // --stall: silence allowed once the download runs
    uint32_t baudRate = 38400;      // the line's rate, for the time a page takes on the wire
    bool plainTargetText = false;   // target text without colour codes, for a log file
};
extern RunSettings gRunSettings;

// Milliseconds on a clock that never jumps.
uint64_t NowMs();

// Engines report through these, on the reader thread. A download that ends without
// DownloadSucceeded (an engine that gives up, a limit that runs out) has failed.
void DownloadStarted();   // the bootloader has answered: a download is under way
void DownloadSucceeded(); // every page confirmed and the target started
void DownloadFailed();    // ended here, although the engine may still hold the line

// What the reader thread asks of the run between bytes.
enum class DownloadPhase
{
    Idle,     // no engine, or one waiting for its bootloader
    Running,  // the bootloader has answered
    Finished, // the download has ended, one way or the other
};
DownloadPhase CurrentDownloadPhase();
bool LastDownloadSucceeded();
// Back to Idle for the next download of the same run.
void DownloadRearm();

// An engine that waits for time as well as for bytes: the reader thread calls the handler,
// in place of a byte, once `ms` have passed without it being cancelled or re-armed. The
// handler's result is the next state, as a state function's is.
typedef StatePtrProxy (*TimeoutHandler)();
void ArmEngineTimer(uint32_t ms, TimeoutHandler handler);
void CancelEngineTimer();
// For the reader thread: the time left until the engine's timer fires (-1: none armed), and
// the call to make once it has.
int EngineTimerLeftMs();
StatePtrProxy FireEngineTimer(StatePtrProxy current);

// The time that a response of `bytes` bytes takes on the line at the run's rate.
uint32_t LineTimeMs(uint32_t bytes);
