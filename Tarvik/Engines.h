// The choice of the download engine for the run, by its options.
#pragma once

#include <memory>

#include "Engine.h"

// The engine the options ask for: MegaLoad with -m, the STK500 engine otherwise (actively
// synchronising with --reset, waiting for an announcement without it).
std::unique_ptr<DownloadEngine> MakeRunEngine();
