/*
 * Writes at most one hint after a failed open, chosen by checking the causes in turn.
 * HintAfterFailedOpen looks at the rate first, then at whether the device path exists. Only a
 * missing path leads to HintAtThePorts, which lists the ports afresh and words the hint by how
 * many there are. Other failures get no hint.
 */
#include "OpenHints.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Hints.h"
#include "PortIdentity.h"
#include "SerialPort.h"

namespace
{

// Up to this many ports are named in the hint; more are for --list-ports' table.
const size_t kPortsNamed = 6;

bool DoesNotExist(const std::string& path)
{
    struct stat st;
    // errno is meaningful only once stat has failed. A path that permissions keep out of reach
    // gives another error, so it does not count as missing.
    return !path.empty() && stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string PortsNamed(const std::vector<PortIdentity>& ports)
{
    std::string named;
    for (const PortIdentity& port : ports)
    {
        // The comma goes in front of every port but the first, giving "a (X), b" when only the
        // first has a board.
        named += (named.empty() ? "" : ", ") + port.path;
        if (port.board != nullptr)
        {
            named += std::string(" (") + port.board->name + ")";
        }
    }
    return named;
}

void HintAtThePorts()
{
    std::vector<PortIdentity> ports = ListSerialPorts();
    if (ports.empty())
    {
        WriteHint("No serial port is to be seen here: is the board plugged in? (tarvik "
                  "--list-ports lists the ports)");
    }
    else if (ports.size() <= kPortsNamed)
    {
        WriteHint("The serial ports here: %s (tarvik --list-ports says more of each)",
                  PortsNamed(ports).c_str());
    }
    else
    {
        WriteHint("tarvik --list-ports lists the %zu serial ports here, with the board each looks "
                  "like",
                  ports.size());
    }
}

} // namespace

void HintAfterFailedOpen(const char* portName, const char* rateText)
{
    if (!HintsWanted())
    {
        return;
    }
    if (!SerialPortTakesRate(rateText))
    {
        WriteHint("-b takes %s.\nFor a terminal at another rate (250000, say), give "
                  "--terminal-baud=RATE",
                  SerialPortRates().c_str());
        return;
    }
    if (DoesNotExist(SerialPortDevicePath(portName)))
    {
        HintAtThePorts();
    }
}
