#include "TerminalBaud.h"

#include <string>
#include <termios.h>
#include <vector>

#include "BoardLog.h"
#include "Clock.h"
#include "Hints.h"
#include "Log.h"
#include "Options.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "TerminalRate.h"
#include "Terminal.h"

// How long a target must have been quiet after a search that found no rate before what it sends
// next is searched for again: a target that talks on at a rate no candidate reads stays unshown,
// without the line's rate churning under the keys typed meanwhile.
static const uint64_t kSearchAgainAfterQuietMs = 2000;

TerminalBaud::TerminalBaud(const Options& options, SerialPort& port, Terminal& terminal,
                           BoardLog& log)
    : m_options(options), m_port(port), m_terminal(terminal), m_log(log),
      m_memory(options, port, log)
{
    if (options.terminalBaud == 0 && !options.terminalBaudAuto && !log.Named() && HintsWanted())
    {
        m_textCheck.reset(new TextCheck());
    }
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
        ShowFound();
    }
    else
    {
        GiveUp();
    }
    StopSearch();
}

void TerminalBaud::ShowFound()
{
    m_foundRate = m_finder->Rate();
    // Kept before it is said, so that a run ended as soon as it says so has kept it.
    m_memory.Keep(m_foundRate);
    m_log.Print("Terminal at %u baud (found)\n", static_cast<unsigned>(m_foundRate));
    for (uint8_t byte : m_finder->FoundBytes())
    {
        m_terminal.StateLog(static_cast<char>(byte));
    }
    m_terminal.Text().Flush();
}

// "115200, 9600 and 57600".
static std::string RateList(const std::vector<uint32_t>& rates)
{
    std::string list;
    for (size_t i = 0; i < rates.size(); ++i)
    {
        list += i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ";
        list += std::to_string(rates[i]);
    }
    return list;
}

// Whatever the target sends reads as no text at any rate tried: showing it at the download's
// rate would only show garbage, so nothing is shown until a rate is found (at the next
// download) or given.
void TerminalBaud::GiveUp()
{
    if (!m_saidNoRate)
    {
        m_saidNoRate = true;
        m_log.Print("No rate read as text (tried %s baud): the target's output is not shown. Give "
                    "its rate with --terminal-baud=RATE, as its program sets it (Serial.begin)\n",
                    RateList(m_finder->TriedRates()).c_str());
    }
    m_muted = true;
    m_mutedHeardMs = NowMs();
    DropInput();
}

// The rate to suggest beside auto: the one sketches use most, unless the line is at it.
static uint32_t LikelyRate(uint32_t lineRate)
{
    for (uint32_t rate : kTerminalRateCandidates)
    {
        if (rate != lineRate)
        {
            return rate;
        }
    }
    return kTerminalRateCandidates[0];
}

void TerminalBaud::Heard(const uint8_t* bytes, size_t count)
{
    if (!m_textCheck || !m_terminalsLine || !m_textCheck->Take(bytes, count))
    {
        return;
    }
    unsigned rate = static_cast<unsigned>(m_port.BaudRate());
    m_log.Hint(HintKind::TerminalRate,
               "The target's output does not read as text at %u baud: try --terminal-baud=auto "
               "(or =%u)",
               rate, static_cast<unsigned>(LikelyRate(rate)));
    m_textCheck.reset();
}

// The rate of the last run with this program on this port is looked up as the first download
// begins, while the board resets: once it has ended, the application's first line is on its way.
void TerminalBaud::RecallOnce()
{
    if (m_options.terminalBaudAuto && !m_recalled)
    {
        m_recalled = true;
        m_foundRate = m_memory.Recall();
    }
}

void TerminalBaud::DownloadBegins()
{
    m_terminalsLine = false;
    m_muted = false;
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
    RecallOnce();
}

void TerminalBaud::TerminalBegins()
{
    m_terminalsLine = true;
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
    // The rate found before is tried first (in this run, or else in the last run with this
    // program on this port); else the rate the line is at (the download's).
    RecallOnce();
    if (m_foundRate != 0)
    {
        SetRate(m_foundRate);
    }
    StartSearch();
}

void TerminalBaud::StartSearch()
{
    m_marked = m_port.MarkLineErrors(true);
    m_finder.reset(new TerminalRateFinder(m_port.BaudRate(), m_marked, NowMs()));
}

void TerminalBaud::Take(const uint8_t* bytes, size_t count)
{
    uint64_t now = NowMs();
    // Muted, the bytes are dropped; a target that talks again after a quiet spell is searched
    // for again (a search can end for want of bytes, when its sketch fell silent).
    if (m_muted && count > 0 && now >= m_mutedHeardMs + kSearchAgainAfterQuietMs)
    {
        m_muted = false;
        StartSearch();
    }
    if (m_muted && count > 0)
    {
        m_mutedHeardMs = now;
    }
    if (m_finder)
    {
        Act(m_finder->Take(bytes, count, now));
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
