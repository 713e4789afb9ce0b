// The choice of the download engine for a board's run, by its options.
#pragma once

#include <memory>

#include "Engine.h"

struct BoardContext;

// The engine the options ask for: the protocol chosen (STK500 by default; with --reset it asks
// for its bootloader, without it waits for an announcement) in the session of its row's reset,
// or with --reset and no rate given, the search that finds rate and protocol.
std::unique_ptr<DownloadEngine> MakeRunEngine(BoardContext& board);
