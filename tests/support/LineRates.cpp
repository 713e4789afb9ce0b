/*
 * Reads and sets terminal rates through the kernel's termios2 requests, which can carry a rate as
 * a plain number or as a code in the control flags.
 */
#include "LineRates.h"

// Not with <termios.h>, whose struct termios this header defines again.
#include <asm/termbits.h>
#include <sys/ioctl.h>

LineRates ReadLineRates(int fd)
{
    LineRates rates;
    termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) == 0)
    {
        rates.input = settings.c_ispeed;
        rates.output = settings.c_ospeed;
    }
    return rates;
}

static tcflag_t SpeedCode(unsigned baud)
{
    switch (baud)
    {
    case 1200:
        return B1200;
    case 9600:
        return B9600;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

bool SetLineRate(int fd, unsigned baud, bool asNumber, bool hangUpOnClose)
{
    termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0)
    {
        return false;
    }
    line.c_iflag = 0;
    line.c_oflag = 0;
    line.c_lflag = 0;
    // Assigned rather than ORed, so the old speed bits are gone before a new code or BOTHER goes
    // in.
    line.c_cflag = CS8 | CREAD | CLOCAL | (hangUpOnClose ? HUPCL : 0);
    if (asNumber)
    {
        // With BOTHER the kernel takes the rate from c_ispeed and c_ospeed instead of a speed
        // code.
        line.c_cflag |= BOTHER;
        line.c_ispeed = line.c_ospeed = baud;
    }
    else
    {
        line.c_cflag |= SpeedCode(baud);
    }
    return ioctl(fd, TCSETS2, &line) == 0;
}
