// The choice of the download engine for the run, by its options.
#pragma once

#include <memory>

#include "Engine.h"

// The engine the options ask for: the protocol chosen (STK500 by default; with --reset it asks
// for its bootloader, without it waits for an announcement), or with --reset and no rate given,
// the search that finds rate and protocol. `memory` is the run's knowledge of the chip.
std::unique_ptr<DownloadEngine> MakeRunEngine(ChipMemory* memory);
