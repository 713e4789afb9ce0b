#include "TerminalBaud.h"

#include <termios.h>

#include "BoardLog.h"
#include "Clock.h"
#include "Log.h"
#include "Options.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "TerminalRate.h"
#include "Terminal.h"

TerminalBaud::TerminalBaud(const Options& options, SerialPort& port, Terminal& terminal,
                           BoardLog& log)
    : m_options(options), m_port(port), m_terminal(terminal), m_log(log)
{
}

TerminalBaud::~TerminalBaud() = default;

void TerminalBaud::SetRate(uint32_t rate)
{
    if (m_port.BaudRate() != rate && !m_port.SetBaudRate(rate))
    {
        m_log.Error("The port refused the rate %u\n", static_cast<unsigned>(rate));
    }
}

void TerminalBaud::StopSearch()
{
    m_finder.reset();
    if (m_marked)
    {
        m_port.MarkLineErrors(false);
        m_marked = false;
    }
}

// What came at the wrong rate is garbage to the line's next reader too.
void TerminalBaud::DropInput()
{
    tcflush(m_port.Fd(), TCIFLUSH);
}

void TerminalBaud::Act(TerminalRateStep step)
{
    if (step == TerminalRateStep::Listen)
    {
        return;
    }
    if (gDebug)
    {
        m_log.Print("%s\n", m_finder->Trace().c_str());
    }
    SetRate(m_finder->Rate());
    if (step == TerminalRateStep::Next)
    {
        DropInput();
        return;
    }
    if (step == TerminalRateStep::Found)
    {
        m_foundRate = m_finder->Rate();
        m_log.Print("Terminal at %u baud (found)\n", static_cast<unsigned>(m_foundRate));
        for (uint8_t byte : m_finder->FoundBytes())
        {
            m_terminal.StateLog(static_cast<char>(byte));
        }
        m_terminal.Text().Flush();
    }
    else if (gVerbose)
    {
        m_log.Print("No rate read as text: the terminal stays at %u baud\n",
                    static_cast<unsigned>(m_finder->Rate()));
    }
    StopSearch();
}

void TerminalBaud::DownloadBegins()
{
    if (m_downloadRate == 0)
    {
        m_downloadRate = m_port.BaudRate();
    }
    if (m_options.terminalBaud == 0 && !m_options.terminalBaudAuto)
    {
        return;
    }
    StopSearch();
    SetRate(m_downloadRate);
}

void TerminalBaud::TerminalBegins()
{
    if (m_downloadRate == 0)
    {
        m_downloadRate = m_port.BaudRate();
    }
    if (m_options.terminalBaud != 0)
    {
        SetRate(m_options.terminalBaud);
        return;
    }
    if (!m_options.terminalBaudAuto || m_finder)
    {
        return;
    }
    // The rate found before is tried first; else the rate the line is at (the download's).
    if (m_foundRate != 0)
    {
        SetRate(m_foundRate);
    }
    m_marked = m_port.MarkLineErrors(true);
    m_finder.reset(new TerminalRateFinder(m_port.BaudRate(), m_marked, NowMs()));
}

void TerminalBaud::Take(const uint8_t* bytes, size_t count)
{
    if (m_finder)
    {
        Act(m_finder->Take(bytes, count, NowMs()));
    }
}

int64_t TerminalBaud::LeftMs() const
{
    return m_finder ? m_finder->LeftMs(NowMs()) : -1;
}

void TerminalBaud::Timer()
{
    if (m_finder && m_finder->LeftMs(NowMs()) == 0)
    {
        Act(m_finder->Take(nullptr, 0, NowMs()));
    }
}
