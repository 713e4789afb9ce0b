// The reader thread and the settings that main hands it; the MegaLoad prompt state, which
// is the reader thread's first state with -m.
#pragma once

#include <cstdint>

#include "State.h"

extern bool gMegaLoad;
extern bool gDongle;
extern uint8_t gSerialDongleAddr;

// Points the framing module's three slots at the program's glue: target text to the log,
// framed bytes to the serial port, received packets to the dongle.
void InstallFramingGlue();

void* ReaderThread(void* param);

// A key typed on the console, to the target: between the engine's commands, never inside one.
void SendConsoleKey(uint8_t key);

// The MegaLoad prompt state: the reader thread's first state with -m.
StatePtrProxy StateDownload(char ch);

// A hex dump of a byte block through the log, 16 bytes a line.
void DumpMem(const char* prefix, uint32_t address, const void* inData, uint32_t numBytes);
