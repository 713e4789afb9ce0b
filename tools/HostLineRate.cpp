/*
 * Queries the kernel's termios2 settings, which hold the speed as a number.
 */
#include "HostLineRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

unsigned ReadHostLineRate(int fd)
{
    termios2 settings;
    if (ioctl(fd, TCGETS2, &settings) != 0)
        return 0;
    return settings.c_ospeed;
}
