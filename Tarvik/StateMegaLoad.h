// The MegaLoad 2.3 download engine: the bootloader prompts with '>', describes the device in
// four characters, and takes the image page by page, answering each with '!' or '@'.
#pragma once

#include <memory>

#include "Engine.h"
#include "State.h"

// The prompt state: the engine's first state. Bytes before the prompt are the terminal's.
StatePtrProxy StateDownload(char ch);
StatePtrProxy StateMegaDeviceId(char ch);
StatePtrProxy StateMegaFlashSize(char ch);
StatePtrProxy StateMegaBootSize(char ch);
StatePtrProxy StateMegaPageSize(char ch);
StatePtrProxy StateMegaDeviceInfoAck(char ch);
StatePtrProxy StateMegaAckNack(char ch);

// Prepares the engine for a download; its first state (StateDownload).
StatePtrProxy StartMegaLoad();

// The engine, with --reset pulsing the reset line as each download begins.
std::unique_ptr<DownloadEngine> MakeMegaLoadEngine();

// What the engine in `state` waits for, for a message when it waits too long.
const char* MegaLoadAwaiting(StatePtr state);
