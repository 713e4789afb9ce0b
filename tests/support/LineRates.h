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
