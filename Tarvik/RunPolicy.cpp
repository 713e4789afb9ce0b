#include "RunPolicy.h"

#include <cstdio>
#include <string>

#include "BoardContext.h"
#include "BoardLog.h"
#include "Clock.h"
#include "Hints.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "Protocols.h"
#include "SerialPort.h"
#include "TerminalBaud.h"

// The longest exchange of a download on the line: a page of 512 bytes each way.
static const uint32_t kLongestExchangeBytes = 2 * 512;

void RunPolicy::End(int status)
{
    m_board.port.DrainOutput();
    m_endRun(status);
}

// When a download that runs counts as stalled: nothing from the target for the stall time, and
// the longest exchange's time on the line on top.
uint64_t RunPolicy::StallDeadlineMs() const
{
    return m_run.lastByteMs + m_board.options.stallMs + m_board.line.TimeMs(kLongestExchangeBytes);
}

// While an engine asks within a window of its own, keys wait for as long as the window lasts.
bool RunPolicy::AskingInOwnWindow() const
{
    return m_run.active && m_run.engine->Phase() == EnginePhase::Asking &&
           m_run.engine->TimesItsOwnWait();
}

// Keys wait while the download runs and then, after a stock bootloader, until the application
// it starts can take them. They never wait for ever: a bootloader that answers nothing for the
// stall time (or an application's '>' or 0x00 taken for a bootloader's) lets them go.
bool RunPolicy::KeysWait(uint64_t now) const
{
    // While a USB board is between its ports there is nothing to send them to yet.
    if (m_run.keysWaitForAppMs > now || AskingInOwnWindow() ||
        (m_run.active && m_board.port.IsDetached()))
    {
        return true;
    }
    EnginePhase phase = m_run.active ? m_run.engine->Phase() : EnginePhase::Ended;
    bool downloading = phase == EnginePhase::Asking || phase == EnginePhase::Running;
    return downloading && now < StallDeadlineMs();
}

// Milliseconds until KeysWait may change with time alone; -1: not before the next report.
int64_t RunPolicy::KeyWaitLeftMs(uint64_t now) const
{
    if (m_run.keysWaitForAppMs > now)
    {
        return int64_t(m_run.keysWaitForAppMs - now);
    }
    if (AskingInOwnWindow() || !KeysWait(now))
    {
        return -1;
    }
    return int64_t(StallDeadlineMs() - now);
}

void RunPolicy::UpdateKeyHold()
{
    m_board.line.HoldKeys(KeysWait(NowMs()));
}

void RunPolicy::NoteAnswer()
{
    if (m_run.answeredMs == 0 && m_run.active && m_run.engine->Phase() == EnginePhase::Running)
    {
        m_run.answeredMs = NowMs();
    }
}

// A download that resets the board holds the keys from before the reset: a key that went out
// meanwhile would meet the bootloader as it starts.
void RunPolicy::HoldKeysForTheReset()
{
    if (m_board.options.asks() || m_board.options.resets())
    {
        m_board.line.HoldKeys(true);
    }
}

void RunPolicy::BeginDownload()
{
    // Before anything else touches the line (the download's rate, then the reset).
    HoldKeysForTheReset();
    m_run.cutOff = false;
    m_run.keysWaitForAppMs = 0;
    m_run.beganMs = NowMs();
    m_run.lastByteMs = m_run.beganMs;
    m_run.answeredMs = 0;
    m_run.active = true;
    m_run.terminalsLine = false;
    m_terminalBaud.DownloadBegins();
    TakeReport(m_run.engine->Begin(), false);
}

void RunPolicy::BeginNewVersion()
{
    // Held before the change is announced: a key typed on seeing it must not meet the reset.
    HoldKeysForTheReset();
    m_board.log.Print("\nFile '%s' changed: a new download begins\n", m_board.options.programPath);
    BeginDownload();
}

// 10000 ms as "10", 2500 as "2.5".
static std::string Seconds(uint32_t ms)
{
    char text[32];
    snprintf(text, sizeof text, "%.6g", ms / 1000.0);
    return text;
}

// "25494" as "25,494".
static std::string WithThousands(uint32_t value)
{
    std::string digits = std::to_string(value);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
    {
        digits.insert(size_t(at), ",");
    }
    return digits;
}

// What was written of the flash, as the summary says it: "Wrote 1,458 bytes", "Wrote 128 of 512
// bytes (the other pages held them already)" ...; `memory` (" of flash") follows "bytes".
static std::string FlashWritten(const TransferCounts& counts, const char* memory)
{
    uint32_t confirmed = counts.confirmed;
    uint32_t written = counts.written;
    uint32_t erased = counts.erasedWritten;
    std::string bytes = std::string(" bytes") + memory;
    if (erased != 0 && written == confirmed)
    {
        return "Wrote " + WithThousands(written + erased) + bytes + " (" + WithThousands(written) +
               " from the file)";
    }
    if (erased != 0)
    {
        return "Wrote " + WithThousands(written + erased) + bytes + " (" + WithThousands(written) +
               " of the file's " + WithThousands(confirmed) +
               ", the other pages held them already)";
    }
    if (written != confirmed)
    {
        return "Wrote " + WithThousands(written) + " of " + WithThousands(confirmed) + bytes +
               " (the other pages held them already)";
    }
    return "Wrote " + WithThousands(written) + bytes;
}

// What was written of the EEPROM: "1,024" or "16 of the 1,024", then `memory`, then why the
// rest was not written.
static std::string EepromWritten(const TransferCounts& counts, const char* memory)
{
    uint32_t confirmed = counts.eepromConfirmed;
    uint32_t written = counts.eepromWritten;
    if (written == confirmed)
    {
        return WithThousands(written) + memory;
    }
    return WithThousands(written) + " of the " + WithThousands(confirmed) + memory +
           " (the other bytes held them already)";
}

// The same with the EEPROM: "Wrote 25,600 bytes of flash and 1,024 of EEPROM", or without a
// program "Wrote 16 of the 1,024 bytes of EEPROM (the other bytes held them already)".
static std::string Written(const TransferCounts& counts, const Options& options)
{
    if (!counts.eeprom)
    {
        return FlashWritten(counts, "");
    }
    if (options.programPath == nullptr)
    {
        return "Wrote " + EepromWritten(counts, " bytes of EEPROM");
    }
    return FlashWritten(counts, " of flash") + " and " + EepromWritten(counts, " of EEPROM");
}

// "Read 30,720 bytes of flash ... and saved them to 'backup.hex'", for a backup of either memory
// or both.
void RunPolicy::LogBackupSummary(double seconds, double rate)
{
    const Options& options = m_board.options;
    const TransferCounts& counts = m_result.counts;
    std::string what;
    std::string where;
    if (options.readPath != nullptr)
    {
        what = WithThousands(counts.confirmed) + " bytes of flash";
        where = std::string("'") + options.readPath + "'";
    }
    if (options.readEepromPath != nullptr)
    {
        what += what.empty() ? WithThousands(counts.eepromConfirmed) + " bytes of EEPROM"
                             : " and " + WithThousands(counts.eepromConfirmed) + " of EEPROM";
        where += (where.empty() ? "'" : " and '") + std::string(options.readEepromPath) + "'";
    }
    m_board.log.Print("Read %s in %.1f s (%.1f KiB/s) and saved them to %s\n", what.c_str(),
                      seconds, rate, where.c_str());
}

// One line after a download that succeeded: how much, how it was confirmed, how long it took
// from the bootloader's first answer. --info has moved nothing, and says nothing of it.
void RunPolicy::LogSummary()
{
    const Options& options = m_board.options;
    if (options.info)
    {
        return;
    }
    const TransferCounts& counts = m_result.counts;
    double seconds = m_result.seconds;
    // Erased pages go on the line too: they count for the rate.
    uint32_t moved = counts.confirmed + counts.erasedWritten + counts.eepromConfirmed;
    double rate = seconds > 0 ? moved / 1024.0 / seconds : 0;
    if (options.readPath != nullptr || options.readEepromPath != nullptr)
    {
        LogBackupSummary(seconds, rate);
        return;
    }
    bool all = counts.written == counts.confirmed && counts.eepromWritten == counts.eepromConfirmed;
    std::string what = Written(counts, options);
    // A protocol that cannot read (MegaLoad's bootloader acknowledges each page) is only ever
    // chosen, never found by a search.
    if (options.Protocol().readsBack)
    {
        m_board.log.Print("%s and verified %s in %.1f s (%.1f KiB/s)\n", what.c_str(),
                          all ? "them" : "all of them", seconds, rate);
    }
    else
    {
        m_board.log.Print("%s, every page acknowledged, in %.1f s (%.1f KiB/s)\n", what.c_str(),
                          seconds, rate);
    }
}

void RunPolicy::ReportResult(bool succeeded)
{
    const Options& options = m_board.options;
    uint64_t from = m_run.answeredMs != 0 ? m_run.answeredMs : m_run.beganMs;
    m_result.ended = true;
    m_result.succeeded = succeeded;
    m_result.seconds = double(NowMs() - from) / 1000.0;
    m_result.counts = succeeded ? m_run.engine->Counts() : TransferCounts();
    if (succeeded && (options.scripted() || gVerbose))
    {
        LogSummary();
    }
    if (options.exitAfterDownload)
    {
        End(succeeded ? 0 : 1);
        return;
    }
    if (!succeeded && options.watchFile)
    {
        m_board.log.Print("Waiting for the next change of '%s'\n", options.programPath);
    }
}

void RunPolicy::PortLost()
{
    m_run.keysWaitForAppMs = 0;
    EnginePhase phase = m_run.active ? m_run.engine->Phase() : EnginePhase::Ended;
    // A download that has ended (its engine may still read the line) has nothing to cut off.
    bool running = phase == EnginePhase::Asking || phase == EnginePhase::Running;
    if (running || m_board.options.exitAfterDownload)
    {
        m_board.log.Error("The download was cut off: the port went away\n");
        m_run.cutOff = running;
        m_run.active = false;
        m_board.line.HoldKeys(false);
        ReportResult(false);
    }
}

// Once the download has ended, the line is the terminal's: with --terminal-baud at its own rate.
// Also while the engine still reads the line for a byte the bootloader may send, since the
// application's first bytes come at the terminal's rate; but not before a USB board's port is
// back.
void RunPolicy::TerminalTakesTheLine()
{
    bool ended = !m_run.active ||
                 (m_run.engine->Phase() == EnginePhase::Ended && !m_board.port.IsDetached());
    if (!m_run.terminalsLine && ended)
    {
        m_run.terminalsLine = true;
        m_terminalBaud.TerminalBegins();
    }
}

void RunPolicy::TakeReport(EngineReport report, bool byteArrived)
{
    if (byteArrived)
    {
        m_run.lastByteMs = NowMs();
    }
    NoteAnswer();
    switch (report)
    {
    case EngineReport::Continue:
        break;
    case EngineReport::Succeeded:
    case EngineReport::Failed:
        m_run.active = m_run.engine->HoldsLine();
        // Held keys go out once the download has ended, before anything else happens; after a
        // stock bootloader, once its application runs (a run that ends here sends them at once).
        if (report == EngineReport::Succeeded && !m_board.options.exitAfterDownload &&
            m_run.engine->ApplicationStartMs() > 0)
        {
            m_run.keysWaitForAppMs = NowMs() + m_run.engine->ApplicationStartMs();
        }
        UpdateKeyHold();
        ReportResult(report == EngineReport::Succeeded);
        break;
    case EngineReport::Terminal:
        m_run.active = false;
        break;
    }
    UpdateKeyHold();
    TerminalTakesTheLine();
}

// The runs whose downloads are bounded: those that end or repeat by themselves, and those that
// ask for their bootloader or read the flash, where nothing else would ever end a download whose
// board fell silent (the plain announcing run waits as long as it takes).
bool RunPolicy::Bounded() const
{
    const Options& o = m_board.options;
    return o.exitAfterDownload || o.watchFile || o.asks() || o.resets() || o.readPath != nullptr ||
           o.readEepromPath != nullptr;
}

int64_t RunPolicy::LimitLeftMs() const
{
    if (!Bounded() || !m_run.active)
    {
        return -1;
    }
    EnginePhase phase = m_run.engine->Phase();
    uint64_t deadline;
    if (phase == EnginePhase::Waiting || phase == EnginePhase::Asking)
    {
        // Under --watch the bootloader may take as long as the user needs to reset the board;
        // an engine that asks for it keeps its own window.
        if (!m_board.options.exitAfterDownload || m_run.engine->TimesItsOwnWait())
        {
            return -1;
        }
        deadline = m_run.beganMs + m_board.options.waitMs;
    }
    else if (phase == EnginePhase::Running)
    {
        deadline = StallDeadlineMs();
    }
    else
    {
        return -1;
    }
    return MsUntil(deadline, NowMs());
}

int64_t RunPolicy::KeyWaitLeftMs() const
{
    return KeyWaitLeftMs(NowMs());
}

// A terminal run that waits for its bootloader to announce itself (no --reset) and has heard
// nothing of it: stock bootloaders never announce themselves, and the run would wait in silence
// for as long as the user does.
bool RunPolicy::AnnouncementHintWaits() const
{
    const Options& o = m_board.options;
    return !m_announcementHinted && m_run.active && o.HasAJob() && !o.asks() &&
           !o.exitAfterDownload && &o.Protocol() == &DefaultProtocol() &&
           m_run.engine->Phase() == EnginePhase::Waiting && HintsWanted();
}

int64_t RunPolicy::HintLeftMs() const
{
    if (!AnnouncementHintWaits())
    {
        return -1;
    }
    return MsUntil(m_run.beganMs + m_board.options.waitMs, NowMs());
}

void RunPolicy::HintWhileNothingAnnounces()
{
    if (HintLeftMs() != 0)
    {
        return;
    }
    m_announcementHinted = true;
    m_board.log.Hint(HintKind::NoAnnouncement,
                     "No bootloader has announced itself in %s s. Stock bootloaders (Uno, Nano, "
                     "Mega) do not: give --reset, or press the board's reset button now",
                     Seconds(m_board.options.waitMs).c_str());
}

void RunPolicy::CheckLimits()
{
    HintWhileNothingAnnounces();
    UpdateKeyHold();
    if (LimitLeftMs() != 0)
    {
        return;
    }
    const Options& options = m_board.options;
    if (m_run.engine->Phase() == EnginePhase::Running)
    {
        m_board.log.Error("The target stopped answering: nothing for %.1f s while waiting for %s\n",
                          options.stallMs / 1000.0, m_run.engine->Awaiting());
    }
    else
    {
        m_board.log.Error("No bootloader answered within %.1f s: waited for %s. %s\n",
                          options.waitMs / 1000.0, m_run.engine->Awaiting(),
                          m_run.engine->SilenceAdvice());
    }
    m_run.active = false;
    m_board.line.HoldKeys(false);
    ReportResult(false);
}
