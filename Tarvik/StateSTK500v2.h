// The STK500v2 download engine: the protocol of the Mega 2560's stock bootloader (and of the
// other bootloaders that speak version 2 of STK500). Every command is a framed message with a
// sequence number and a checksum, answered by one framed message; the engine sends one at a
// time and checks each answer whole before it sends the next.
#pragma once

#include <memory>

#include "Engine.h"

// The engine asks for its bootloader, which never announces itself: as each download begins it
// resets the board (by its modem lines, or by opening a port without them again; at the start of
// a run the open of the port has just reset such a board, unless the window says otherwise),
// signs on until the bootloader answers or the window runs out, identifies the chip by its
// signature, writes every page, reads every page back, and leaves programming mode, which starts
// the application.
std::unique_ptr<DownloadEngine> MakeStk500v2Engine(const EngineSetup& setup = EngineSetup());
