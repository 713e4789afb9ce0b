// Active synchronisation with an STK500 bootloader that never announces itself (the stock
// bootloaders of Arduino-class boards: they listen for a moment after a reset, answer a host
// that asks, and otherwise start the application).
#pragma once

#include <memory>

#include "Engine.h"

// The engine for --reset: resets the board, asks for synchronisation until the bootloader
// answers (for as long as the window allows), confirms it, and then downloads as the STK500
// engine does. The board is reset as each download begins: by its modem lines, or by opening
// a port without them again; at the start of a run the open of the port has just reset such a
// board, so only the modem lines are pulsed then (unless the window says otherwise).
std::unique_ptr<DownloadEngine> MakeStk500SyncEngine(const AskWindow& window = AskWindow());
