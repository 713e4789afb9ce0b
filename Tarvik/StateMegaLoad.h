// The MegaLoad 2.3 download engine: the bootloader prompts with '>', describes the device in
// four characters, and takes the image page by page, answering each with '!' or '@'.
#pragma once

#include <memory>

#include "Engine.h"

// The engine, with --reset pulsing the reset line as each download begins. Bytes before the
// prompt are the terminal's.
std::unique_ptr<DownloadEngine> MakeMegaLoadEngine(const EngineSetup& setup = EngineSetup());
