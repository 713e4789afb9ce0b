// The reset line of boards with an auto-reset circuit: DTR (and RTS, which some adapters wire
// instead) reaches the chip's reset pin through a capacitor, so a fall of the line resets it.
#pragma once

// Drops DTR and RTS, waits, and raises them again. False, with nothing changed, when the port
// has no modem lines (a pseudo-terminal): there, opening the port is the board's reset.
bool PulseResetLine(int fd);

// How long the line stays closed when a port without modem lines is opened again to reset the
// board that follows it.
const unsigned kReopenClosedMs = 10;

class BoardLog;
class SerialPort;

enum class BoardReset
{
    Pulsed,   // the modem lines were pulsed
    Reopened, // the port has no modem lines and was closed and opened again
    None,     // the port has no modem lines and was left alone (the button resets the board)
    Lost,     // the port could not be opened again: it is gone
};

// Resets the board on `port`: by its modem lines where it has them, otherwise, when
// `reopenWithoutModemLines`, by closing and opening the port (a board that resets when its port
// is opened). A port lost on the way is reported here.
BoardReset ResetBoard(SerialPort& port, BoardLog& log, bool reopenWithoutModemLines);
