// The rates a line is set to, read as numbers through the kernel's second terminal interface:
// a test's own look at what the far side sees, rates outside the POSIX speed constants included.
#pragma once

struct LineRates
{
    unsigned input = 0;
    unsigned output = 0;
};

// The rates of the line on `fd` (a pty's master gives those of its slave); zeros when they
// cannot be read.
LineRates ReadLineRates(int fd);

// Sets the line on `fd` raw and 8N1 at `baud`: as a number (BOTHER), or through its speed
// constant (1200, 9600, 57600 and 115200 only); with HUPCL or without. False when it cannot be
// set.
bool SetLineRate(int fd, unsigned baud, bool asNumber, bool hangUpOnClose);
