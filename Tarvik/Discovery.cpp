#include "Discovery.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "Log.h"
#include "Options.h"
#include "SerialPort.h"
#include "Protocols.h"
#include "Terminal.h"

namespace
{

struct Attempt
{
    const ProtocolRow* protocol;
    uint32_t baudRate;
    unsigned rank;
};

// Every protocol at every rate it is searched at, the most common boards first: a wrong guess
// costs one bootloader window.
std::vector<Attempt> Attempts()
{
    std::vector<Attempt> attempts;
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        const ProtocolRow& row = kProtocols[p];
        for (size_t r = 0; r < row.searchRateCount; ++r)
        {
            attempts.push_back({&row, row.searchRates[r].baudRate, row.searchRates[r].rank});
        }
    }
    std::stable_sort(attempts.begin(), attempts.end(),
                     [](const Attempt& a, const Attempt& b) { return a.rank < b.rank; });
    return attempts;
}

// One bootloader window: the chip's start-up after the reset and one request answered through
// the bootloader's start-up (the asking engines wait that long for an answer).
const uint32_t kAttemptMs = 850;

class DiscoveryEngine : public DownloadEngine
{
  public:
    explicit DiscoveryEngine(const EngineSetup& setup) : m_setup(setup) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return true; }
    bool HoldsLine() const override { return m_engine && m_engine->HoldsLine(); }
    uint32_t BytesConfirmed() const override { return m_engine ? m_engine->BytesConfirmed() : 0; }
    uint32_t BytesWritten() const override { return m_engine ? m_engine->BytesWritten() : 0; }
    int64_t TimerLeftMs() const override { return m_engine ? m_engine->TimerLeftMs() : -1; }
    bool PortAway() const override { return m_engine && m_engine->PortAway(); }
    bool EndingByteIsTerminals() const override
    {
        return m_engine && m_engine->EndingByteIsTerminals();
    }
    bool BootloaderAnswered() const override { return m_found; }
    uint32_t ApplicationStartMs() const override
    {
        return m_engine ? m_engine->ApplicationStartMs() : 0;
    }

  private:
    bool Eligible(size_t attempt) const;
    // The first attempt from `attempt` on (after the last, the first again) that may be made.
    size_t EligibleFrom(size_t attempt) const;
    EngineReport StartAttempt();
    EngineReport NextAttempt();
    EngineReport Pass(EngineReport report);
    void ReportFound(const Attempt& attempt) const;
    void ReportSilence() const;

    EngineSetup m_setup;
    const std::vector<Attempt> m_attempts = Attempts();
    std::unique_ptr<DownloadEngine> m_engine;
    size_t m_attempt = 0; // into m_attempts
    bool m_begun = false; // an attempt was made before: this one resets the board
    bool m_found = false; // this download's bootloader answered
    bool m_ended = false;
    size_t m_last = 0; // what answered in the download before, tried first
    uint64_t m_windowEnd = 0;
};

bool DiscoveryEngine::Eligible(size_t attempt) const
{
    return !gOptions.protocolGiven() || m_attempts[attempt].protocol == gOptions.protocol;
}

size_t DiscoveryEngine::EligibleFrom(size_t attempt) const
{
    attempt %= m_attempts.size();
    while (!Eligible(attempt))
    {
        attempt = (attempt + 1) % m_attempts.size();
    }
    return attempt;
}

EngineReport DiscoveryEngine::Begin()
{
    m_found = false;
    m_ended = false;
    m_windowEnd = NowMs() + gOptions.waitMs;
    m_attempt = EligibleFrom(m_last);
    return StartAttempt();
}

EngineReport DiscoveryEngine::StartAttempt()
{
    const Attempt& attempt = m_attempts[m_attempt];
    if (gSerialPort.BaudRate() != attempt.baudRate && !gSerialPort.SetBaudRate(attempt.baudRate))
    {
        LogError("The port refused the rate %u\n", static_cast<unsigned>(attempt.baudRate));
        m_ended = true;
        return EngineReport::Failed;
    }
    if (gVerbose)
    {
        Log("Trying %s at %u\n", attempt.protocol->name, static_cast<unsigned>(attempt.baudRate));
    }
    EngineSetup setup = m_setup;
    setup.ask = true;
    setup.window.windowMs = kAttemptMs;
    setup.window.reportSilence = false;
    // The open of the port reset the board for the very first attempt; every other one resets
    // it again, as a bootloader that met a wrong rate or protocol may have given up.
    setup.window.reopenAtFirstBegin = m_begun;
    m_begun = true;
    m_engine = attempt.protocol->make(setup);
    EngineReport report = m_engine->Begin();
    if (report == EngineReport::Failed)
    {
        // The port was lost as the board was reset (the engine said so): no other attempt can
        // do better.
        m_ended = true;
        return report;
    }
    return Pass(report);
}

EngineReport DiscoveryEngine::NextAttempt()
{
    if (NowMs() >= m_windowEnd)
    {
        ReportSilence();
        m_ended = true;
        return EngineReport::Failed;
    }
    m_attempt = EligibleFrom(m_attempt + 1);
    return StartAttempt();
}

// What the attempt's engine reports, with the search's own part: a silent attempt gives way to
// the next; the first answer is reported with what answered.
EngineReport DiscoveryEngine::Pass(EngineReport report)
{
    if (!m_found && m_engine->BootloaderAnswered())
    {
        m_found = true;
        m_last = m_attempt;
        const Attempt& attempt = m_attempts[m_attempt];
        ReportFound(attempt);
    }
    if (report == EngineReport::Failed && !m_found)
    {
        return NextAttempt();
    }
    if (report != EngineReport::Continue)
    {
        m_ended = true;
    }
    return report;
}

// What to give to skip the search: the rate and the protocol's option, but not the default
// protocol's, nor a rate that is only a label (a USB bootloader's).
void DiscoveryEngine::ReportFound(const Attempt& attempt) const
{
    const ProtocolRow& row = *attempt.protocol;
    std::string give;
    if (row.reset != ResetKind::BaudTouch)
    {
        give = "-b " + std::to_string(attempt.baudRate);
    }
    if (&row != &DefaultProtocol())
    {
        give += std::string(give.empty() ? "" : " ") + row.option;
    }
    Log("Found %s at %u (give %s to skip the search)\n", row.name,
        static_cast<unsigned>(attempt.baudRate), give.c_str());
}

void DiscoveryEngine::ReportSilence() const
{
    std::string tried;
    size_t eligible = 0;
    for (size_t i = 0; i < m_attempts.size(); ++i)
    {
        if (!Eligible(i))
        {
            continue;
        }
        if (eligible > 0)
        {
            tried += ", ";
        }
        tried += std::string(m_attempts[i].protocol->name) + " at " +
                 std::to_string(m_attempts[i].baudRate);
        ++eligible;
    }
    LogError("No bootloader answered within %.1f s: tried %s, one bootloader window of %.2f s "
             "each, in turn. Check the port, and whether the board resets by itself when the port "
             "opens; if it does not, press its reset button once tarvik waits\n",
             gOptions.waitMs / 1000.0, tried.c_str(), kAttemptMs / 1000.0);
}

// Once the download has ended, the engine that ran it still has the line while it holds it (a
// bootloader it is out of step with, a USB board's port to follow back).
EngineReport DiscoveryEngine::HandleByte(uint8_t byte)
{
    if (m_ended && m_engine && m_engine->HoldsLine())
    {
        return m_engine->HandleByte(byte);
    }
    if (m_ended || !m_engine)
    {
        StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    return Pass(m_engine->HandleByte(byte));
}

EngineReport DiscoveryEngine::HandleTimer()
{
    if (m_ended && m_engine && m_engine->HoldsLine())
    {
        return m_engine->HandleTimer();
    }
    if (m_ended || !m_engine)
    {
        return EngineReport::Continue;
    }
    return Pass(m_engine->HandleTimer());
}

EnginePhase DiscoveryEngine::Phase() const
{
    if (m_ended || !m_engine)
    {
        return EnginePhase::Ended;
    }
    // Between attempts the search is still asking.
    EnginePhase phase = m_engine->Phase();
    return !m_found && phase == EnginePhase::Ended ? EnginePhase::Asking : phase;
}

const char* DiscoveryEngine::Awaiting() const
{
    return m_engine ? m_engine->Awaiting() : "the bootloader";
}

} // namespace

bool RateToBeFound()
{
    if (!gOptions.resetLine || gOptions.baudStr != nullptr)
    {
        return false;
    }
    // A USB bootloader's rate is only a label: given its protocol, there is nothing to find.
    const ProtocolRow& protocol = gOptions.Protocol();
    return !gOptions.protocolGiven() ||
           (protocol.searchRateCount > 0 && protocol.reset == ResetKind::ModemLines);
}

std::unique_ptr<DownloadEngine> MakeDiscoveryEngine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new DiscoveryEngine(setup));
}
