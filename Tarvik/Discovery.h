// The search for a stock board's rate and protocol, for --reset without -b: users rarely know
// whether their board runs optiboot at 115200, ATmegaBOOT at 57600 or 19200, or a Mega's
// STK500v2 bootloader.
#pragma once

#include <memory>

#include "Engine.h"

// True when the options leave the rate to be found (--reset, no -b, no -m).
struct Options;
bool RateToBeFound(const Options& options);

// The engine that tries, in turn and each after a reset of the board, STK500 at 115200
// (optiboot: Uno, Nano), at 57600 (ATmegaBOOT: older Nano, Duemilanove, Mega 1280), STK500v2 at
// 115200 (Mega 2560), then STK500 at 19200 (Diecimila), one bootloader window each (only those
// of the protocol given, with --stk500v2), until one answers or the run's wait is over. It says
// what it found, and downloads with it; a later download of the run tries that one first.
std::unique_ptr<DownloadEngine> MakeDiscoveryEngine(const EngineSetup& setup);
