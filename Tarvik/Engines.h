// The choice of the download engine for the run, by its options.
#pragma once

#include <memory>

#include "Engine.h"

// The engine the options ask for: MegaLoad with -m, STK500v2 with --stk500v2, the STK500
// engine otherwise (actively synchronising with --reset, waiting for an announcement without
// it); with --reset and no rate given, the search that finds rate and protocol.
std::unique_ptr<DownloadEngine> MakeRunEngine();
