// The urboot engine: urprotocol, the lean variant of STK500 that urboot's bootloaders speak (the
// default bootloader of the community cores' boards). Its answer to the synchronisation request
// names the chip and the bootloader's features, a table at the top of the flash gives its
// version, size and vector, and every page command carries its own byte address.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine.h"

// The engine asks for its bootloader, which never announces itself: as each download begins it
// resets the board (by its modem lines, or by opening a port without them again), asks for
// synchronisation until urboot answers or the window runs out, confirms the answer, knows the
// chip by the MCU id in it, reads urboot's table, and moves the pages the page layer asks for,
// one page per write. A vector bootloader (one the chip does not reset into) gets the vector
// patch: the reset vector points at it, and the application's reset jump moves into its vector.
// Leaving programming mode starts the application.
std::unique_ptr<DownloadEngine> MakeUrbootEngine(const EngineSetup& setup = EngineSetup());

// True when these two bytes, heard as the answer to a synchronisation request, are urboot's:
// they name a chip of the device table, with features that exist.
bool IsUrbootSyncAnswer(uint8_t inSync, uint8_t ok);
