#include "LineRate.h"

#include <asm/termbits.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

static_assert(sizeof(termios2::c_cc) == LineModes::CONTROL_CHARS, "the kernel's control chars");

// Both sides of a UART sample in the middle of a bit; a few per cent apart over a frame of ten
// bits and they still agree.
static const double kRateTolerance = 0.03;

static bool CloseEnough(uint32_t taken, uint32_t asked)
{
    double off = double(taken) / double(asked) - 1.0;
    return taken != 0 && off <= kRateTolerance && off >= -kRateTolerance;
}

bool ApplyLineAtRate(int fd, const LineModes& modes, uint32_t baudRate, LineApply when)
{
    if (baudRate == 0)
    {
        errno = EINVAL;
        return false;
    }
    termios2 line;
    memset(&line, 0, sizeof line);
    line.c_iflag = modes.inputFlags;
    line.c_oflag = modes.outputFlags;
    line.c_cflag = modes.controlFlags & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));
    // The rate of each direction is the number below, not a constant of the table.
    line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    line.c_lflag = modes.localFlags;
    line.c_line = modes.discipline;
    memcpy(line.c_cc, modes.controlChars, sizeof line.c_cc);
    line.c_ispeed = baudRate;
    line.c_ospeed = baudRate;
    if (ioctl(fd, when == LineApply::Flush ? TCSETSF2 : TCSETS2, &line) != 0)
    {
        return false;
    }
    if (!CloseEnough(ReadLineRate(fd), baudRate))
    {
        errno = EINVAL;
        return false;
    }
    return true;
}

uint32_t ReadLineRate(int fd)
{
    termios2 line;
    if (ioctl(fd, TCGETS2, &line) != 0)
    {
        return 0;
    }
    return line.c_ospeed;
}
