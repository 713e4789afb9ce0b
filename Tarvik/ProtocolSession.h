// A protocol's engine with its row's reset strategy around it: the board is reset as the
// download begins (and, for a USB board, the bootloader's port awaited), the engine downloads,
// and afterwards the application's port is followed back where the board moved. The reader loop
// and the rate search see it as an engine of its own.
#pragma once

#include <memory>

#include "Engine.h"

struct ProtocolRow;

std::unique_ptr<DownloadEngine> MakeProtocolSession(const ProtocolRow& row,
                                                    const EngineSetup& setup);
