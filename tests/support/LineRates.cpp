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
