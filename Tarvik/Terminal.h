// The terminal: what the target sends outside a download is shown (plain text in bright green,
// through TargetText.h) and decoded (framed packets, for the I2C dongle), and the framing
// module's three slots are connected to the console, the serial line and the dongle. A target
// that speaks no framing (a sketch) can have its output taken as text only.
#pragma once

#include <cstdint>

#include "State.h"

// The logging state: hands every byte to the framing decoder, or, for text only, straight to the
// target text. Never left by itself.
StatePtrProxy StateLog(char ch);

// --text: the target's output is text only. No byte goes to the framing decoder, so a 0x83 is
// just a byte (UTF-8 text holds it: "у" is D1 83), and the text is shown in runs. Set before
// the reader thread starts.
void TerminalSetTextOnly(bool textOnly);

// Points the framing module's slots at the program's glue: target text to the console, framed
// bytes to the serial line (each packet in one write), received packets to the dongle.
void InstallFramingGlue();

// "Unrecognized character received: 0x%02x while waiting for <label>", as an error line.
void LogUnrecognizedChar(char ch, const char* label);
