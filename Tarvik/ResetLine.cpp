#include "ResetLine.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "BoardLog.h"
#include "Log.h"
#include "SerialPort.h"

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

BoardReset ResetBoard(SerialPort& port, BoardLog& log, bool reopenWithoutModemLines)
{
    if (PulseResetLine(port.Fd()))
    {
        return BoardReset::Pulsed;
    }
    if (!reopenWithoutModemLines)
    {
        if (gVerbose)
        {
            log.Print("The port has no modem lines: the board resets as the port opens, or by its "
                      "button\n");
        }
        return BoardReset::None;
    }
    if (!port.Reopen(kReopenClosedMs))
    {
        log.Error("Lost the serial port while resetting the board\n");
        return BoardReset::Lost;
    }
    return BoardReset::Reopened;
}
