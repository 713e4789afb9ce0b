#include "TerminalBaud.h"

#include <memory>
#include <termios.h>

#include "Clock.h"
#include "Log.h"
#include "Options.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "TerminalRate.h"
#include "Terminal.h"

namespace
{

// Touched by the reader thread only.
uint32_t gDownloadRate = 0; // the rate the run's downloads begin at; 0 before the first
uint32_t gFoundRate = 0;    // the terminal's rate as found last, tried first next time
std::unique_ptr<TerminalRateFinder> gFinder;
bool gMarked = false;

void SetRate(uint32_t rate)
{
    if (gSerialPort.BaudRate() != rate && !gSerialPort.SetBaudRate(rate))
    {
        LogError("The port refused the rate %u\n", static_cast<unsigned>(rate));
    }
}

void StopSearch()
{
    gFinder.reset();
    if (gMarked)
    {
        gSerialPort.MarkLineErrors(false);
        gMarked = false;
    }
}

// What came at the wrong rate is garbage to the line's next reader too.
void DropInput()
{
    tcflush(gSerialPort.Fd(), TCIFLUSH);
}

void Act(TerminalRateStep step)
{
    if (step == TerminalRateStep::Listen)
    {
        return;
    }
    if (gDebug)
    {
        Log("%s\n", gFinder->Trace().c_str());
    }
    SetRate(gFinder->Rate());
    if (step == TerminalRateStep::Next)
    {
        DropInput();
        return;
    }
    if (step == TerminalRateStep::Found)
    {
        gFoundRate = gFinder->Rate();
        Log("Terminal at %u baud (found)\n", static_cast<unsigned>(gFoundRate));
        for (uint8_t byte : gFinder->FoundBytes())
        {
            StateLog(static_cast<char>(byte));
        }
        TargetTextFlush();
    }
    else if (gVerbose)
    {
        Log("No rate read as text: the terminal stays at %u baud\n",
            static_cast<unsigned>(gFinder->Rate()));
    }
    StopSearch();
}

} // namespace

void TerminalBaudDownloadBegins()
{
    if (gDownloadRate == 0)
    {
        gDownloadRate = gSerialPort.BaudRate();
    }
    if (gOptions.terminalBaud == 0 && !gOptions.terminalBaudAuto)
    {
        return;
    }
    StopSearch();
    SetRate(gDownloadRate);
}

void TerminalBaudTerminalBegins()
{
    if (gDownloadRate == 0)
    {
        gDownloadRate = gSerialPort.BaudRate();
    }
    if (gOptions.terminalBaud != 0)
    {
        SetRate(gOptions.terminalBaud);
        return;
    }
    if (!gOptions.terminalBaudAuto || gFinder)
    {
        return;
    }
    // The rate found before is tried first; else the rate the line is at (the download's).
    if (gFoundRate != 0)
    {
        SetRate(gFoundRate);
    }
    gMarked = gSerialPort.MarkLineErrors(true);
    gFinder.reset(new TerminalRateFinder(gSerialPort.BaudRate(), gMarked, NowMs()));
}

bool TerminalBaudSearching()
{
    return gFinder != nullptr;
}

void TerminalBaudTake(const uint8_t* bytes, size_t count)
{
    if (gFinder)
    {
        Act(gFinder->Take(bytes, count, NowMs()));
    }
}

int64_t TerminalBaudLeftMs()
{
    return gFinder ? gFinder->LeftMs(NowMs()) : -1;
}

void TerminalBaudTimer()
{
    if (gFinder && gFinder->LeftMs(NowMs()) == 0)
    {
        Act(gFinder->Take(nullptr, 0, NowMs()));
    }
}
