#include "ResetLine.h"

#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Long against the capacitor's recharge through the reset pull-up (10 kOhm and 100 nF: about
// a millisecond), so the next rise of the line is a clean edge on any of these boards.
static const useconds_t kLinesDroppedUs = 100 * 1000;

bool PulseResetLine(int fd)
{
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &lines) != 0)
    {
        return false;
    }
    usleep(kLinesDroppedUs);
    return ioctl(fd, TIOCMBIS, &lines) == 0;
}

// The descriptor number stays the same throughout, since the other thread may write to it at
// any moment: it points at /dev/null while the line is closed, then at the line again.
bool ReopenLine(int fd)
{
    char path[PATH_MAX];
    termios attr;
    if (ttyname_r(fd, path, sizeof path) != 0 || tcgetattr(fd, &attr) != 0)
    {
        return false;
    }
    int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (placeholder < 0)
    {
        return false;
    }
    dup2(placeholder, fd);
    close(placeholder);
    usleep(kLinesDroppedUs);
    int line = open(path, O_RDWR | O_EXCL | O_NOCTTY | O_CLOEXEC);
    if (line < 0)
    {
        return false;
    }
    tcsetattr(line, TCSAFLUSH, &attr);
    dup2(line, fd);
    close(line);
    return true;
}
