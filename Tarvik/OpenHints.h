// Why the port could not be opened, for the person at the desk (Hints.h): after the port's own
// message, the rates -b takes when it refused the rate, and the serial ports there are when the
// one named does not exist.
#pragma once

// `portName` and `rateText` as given to SerialPort::Open (the rate null for the default).
void HintAfterFailedOpen(const char* portName, const char* rateText);
