// The reset line of boards with an auto-reset circuit: DTR (and RTS, which some adapters wire
// instead) reaches the chip's reset pin through a capacitor, so a fall of the line resets it.
#pragma once

// Drops DTR and RTS, waits, and raises them again. False, with nothing changed, when the port
// has no modem lines (a pseudo-terminal): there, opening the port is the board's reset.
bool PulseResetLine(int fd);

// Closes the line for a moment and opens it again with the same settings, under the same
// descriptor, for a port without modem lines whose board resets when the port is opened.
// Bytes written meanwhile are lost. False, with the descriptor unchanged, when the device
// cannot be opened again.
bool ReopenLine(int fd);
