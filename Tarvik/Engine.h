// What a download engine needs from the rest of the program: the logging state to hand
// bytes outside its protocol to, the two ways to send, the description of the target, and
// the common report of a byte out of place. The image it writes is in DownloadImage.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "State.h"

// The target device: filled by the engine once the bootloader has described it.
extern DeviceInfo gDeviceInfo;
// Pages the MegaLoad bootloader refused in the current download.
extern uint32_t gRetryCount;

// The terminal: shows target text and decodes framed packets. Never left by itself.
StatePtrProxy StateLog(char ch);

// The only ways a state function sends; each traces what it sends when debugging.
void SendByte(uint8_t ch);
void SendData(const void* buf, size_t bytesToWrite);

// Holds the line for the writes of one command, so that a key typed meanwhile goes out
// after the command instead of inside it.
class WholeCommand
{
  public:
    WholeCommand();
    ~WholeCommand();
    WholeCommand(const WholeCommand&) = delete;
    WholeCommand& operator=(const WholeCommand&) = delete;
};

// "Unrecognized character received: 0x%02x while waiting for <label>", as an error line.
void LogUnrecognizedChar(char ch, const char* label);
