// The AVR109 download engine, in the dialect of the stock Caterina bootloader of the ATmega32u4
// boards (Leonardo, Micro, Pro Micro, Esplora, LilyPad USB), which speaks it over the chip's own
// USB: the board is a USB serial device of its own, not a UART behind an adapter.
#pragma once

#include <memory>

#include "Engine.h"

// With setup.ask (--reset) the engine first does the 1200-baud touch: the application's USB
// code resets the chip into the bootloader, the application's port leaves the bus, and the
// bootloader's port comes up (under the same name, or another one beside it or under
// /dev/serial/by-id), which the engine moves the line to. Without it the port named must be the
// bootloader's already (its reset button pressed twice). The engine identifies the bootloader
// and the chip, moves the pages the page layer asks for, one command a write, each answered
// before the next, and leaves; once the application's port is back under the name given, the
// line is the terminal's again.
std::unique_ptr<DownloadEngine> MakeAvr109Engine(const EngineSetup& setup = EngineSetup());
