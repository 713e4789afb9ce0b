#include "Discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "BoardContext.h"
#include "BoardLog.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "PortIdentity.h"
#include "ProtocolSession.h"
#include "Protocols.h"
#include "SearchMemory.h"
#include "SerialPort.h"
#include "Terminal.h"

namespace
{

struct Attempt
{
    const ProtocolRow* protocol;
    uint32_t baudRate;
    unsigned rank;
};

// The rate given with -b, as the port was opened at it; 0 for none (the search then tries every
// protocol's own rates). Read before the first attempt changes the port's rate.
uint32_t GivenRate(const BoardContext& board)
{
    return board.options.baudStr != nullptr ? board.port.BaudRate() : 0;
}

// Every protocol at every rate it is searched at, the most common boards first: a wrong guess
// costs one bootloader window. With a rate given, every protocol of a serial line at that rate.
std::vector<Attempt> Attempts(uint32_t given)
{
    std::vector<Attempt> attempts;
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        const ProtocolRow& row = kProtocols[p];
        if (given != 0 && row.searchRateCount > 0 && row.reset == ResetKind::ModemLines)
        {
            attempts.push_back({&row, given, row.searchRates[0].rank});
        }
        for (size_t r = 0; given == 0 && r < row.searchRateCount; ++r)
        {
            attempts.push_back({&row, row.searchRates[r].baudRate, row.searchRates[r].rank});
        }
    }
    std::stable_sort(attempts.begin(), attempts.end(),
                     [](const Attempt& a, const Attempt& b) { return a.rank < b.rank; });
    return attempts;
}

// The name the search memory keeps a port under: the stable one under /dev/serial/by-id where
// it has one (the same board under another ttyUSB), else the path as given.
std::string MemoryKey(const PortIdentity& identity, const SerialPort& port)
{
    return identity.byId.empty() ? std::string(port.Path()) : identity.byId;
}

// One bootloader window: the chip's start-up after the reset and one request answered through
// the bootloader's start-up (the asking engines wait that long for an answer).
const uint32_t kAttemptMs = 850;
// A USB board's window after the touch: the sketch's 120 ms watchdog, then its bootloader's port
// comes up on the bus half a second to a second later (more on a busy hub), and may still refuse
// an open for a moment.
const uint32_t kTouchAttemptMs = 3000;

uint32_t AttemptMs(const ProtocolRow& row)
{
    return row.reset == ResetKind::BaudTouch ? kTouchAttemptMs : kAttemptMs;
}

// The synchronisation request of STK500 and urprotocol: an autobaud bootloader times its 0x30.
const uint8_t kTimedSync[] = {0x30, 0x20};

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
    TransferCounts Counts() const override
    {
        return m_engine ? m_engine->Counts() : TransferCounts();
    }
    int64_t TimerLeftMs() const override { return m_engine ? m_engine->TimerLeftMs() : -1; }
    bool EndingByteIsTerminals() const override
    {
        return m_engine && m_engine->EndingByteIsTerminals();
    }
    bool BootloaderAnswered() const override { return m_found; }
    uint32_t ApplicationStartMs() const override
    {
        return m_engine ? m_engine->ApplicationStartMs() : 0;
    }
    bool FollowsLostPort() const override { return m_engine && m_engine->FollowsLostPort(); }
    EngineReport PortLost() override
    {
        return m_ended ? m_engine->PortLost() : Pass(m_engine->PortLost());
    }

  private:
    bool Eligible(size_t attempt) const;
    // True for an attempt made only once another attempt has heard its bootloader's answer.
    bool HeardOnly(size_t attempt) const;
    void Listen(uint8_t byte);
    // The attempt with this protocol and rate among those that may be made; m_attempts.size()
    // when there is none.
    size_t Find(const char* protocol, uint32_t baudRate) const;
    // What to try first in the run's first download: what answered on the port before, or what
    // its USB identity says.
    size_t FirstChoice();
    // The order of this download's attempts: `first` (if it may be made), then every other one.
    void Order(size_t first);
    void Remember(const Attempt& attempt);
    void ForgetStale();
    EngineReport StartAttempt();
    EngineReport NextAttempt();
    EngineReport Pass(EngineReport report);
    EngineReport End(EngineReport report);
    void ReportFound(const Attempt& attempt) const;
    void ReportSilence() const;

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    const uint32_t m_givenRate = GivenRate(m_board);
    const std::vector<Attempt> m_attempts = Attempts(m_givenRate);
    std::vector<size_t> m_order; // into m_attempts, this download's
    size_t m_next = 0;           // into m_order: the attempt out
    std::unique_ptr<DownloadEngine> m_engine;
    size_t m_attempt = 0; // into m_attempts
    bool m_begun = false; // an attempt was made before: this one resets the board
    bool m_found = false; // this download's bootloader answered
    bool m_ended = false;
    // The attempt whose bootloader's answer the attempt out heard, made next; none yet. The
    // byte before, for the answers of two bytes.
    size_t m_heard = SIZE_MAX;
    bool m_havePrevious = false;
    uint8_t m_previous = 0;
    // What answered in the download before, tried first; none yet.
    size_t m_last = SIZE_MAX;
    // The port's name in the search memory, and whether it remembered an answer.
    std::string m_memoryKey;
    bool m_remembered = false;
    uint64_t m_windowEnd = 0;
};

bool DiscoveryEngine::Eligible(size_t attempt) const
{
    return !m_board.options.protocolGiven() ||
           m_attempts[attempt].protocol == &m_board.options.Protocol();
}

bool DiscoveryEngine::HeardOnly(size_t attempt) const
{
    return m_attempts[attempt].protocol->answerHeard != nullptr && !m_board.options.protocolGiven();
}

// What an attempt hears may be another protocol's answer to its request (urboot answers
// STK500's synchronisation, and the lead-in of the others): that protocol is tried next, at
// the rate that heard it.
void DiscoveryEngine::Listen(uint8_t byte)
{
    bool heard = false;
    for (size_t i = 0; m_havePrevious && !heard && i < m_attempts.size(); ++i)
    {
        const Attempt& other = m_attempts[i];
        heard = other.baudRate == m_attempts[m_attempt].baudRate &&
                other.protocol != m_attempts[m_attempt].protocol && Eligible(i) &&
                other.protocol->answerHeard != nullptr &&
                other.protocol->answerHeard(m_previous, byte);
        if (heard && m_heard != i)
        {
            m_heard = i;
            if (gVerbose)
            {
                m_log.Print("Heard %s's answer: %s at %u is tried next\n", other.protocol->name,
                            other.protocol->name, static_cast<unsigned>(other.baudRate));
            }
        }
    }
    m_previous = byte;
    m_havePrevious = true;
}

size_t DiscoveryEngine::Find(const char* protocol, uint32_t baudRate) const
{
    for (size_t i = 0; i < m_attempts.size(); ++i)
    {
        if (Eligible(i) && strcmp(m_attempts[i].protocol->name, protocol) == 0 &&
            m_attempts[i].baudRate == baudRate)
        {
            return i;
        }
    }
    return m_attempts.size();
}

size_t DiscoveryEngine::FirstChoice()
{
    PortIdentity identity;
    IdentifyPort(m_board.port.Path(), &identity);
    m_memoryKey = MemoryKey(identity, m_board.port);
    if (!m_board.options.noMemory)
    {
        SearchAnswer answer;
        std::string note;
        bool known = SearchMemoryLookUp(m_memoryKey, &answer, &note);
        if (!note.empty())
        {
            m_log.Print("%s\n", note.c_str());
        }
        size_t first = known ? Find(answer.protocol.c_str(), answer.rate) : m_attempts.size();
        if (first < m_attempts.size())
        {
            m_remembered = true;
            if (gVerbose)
            {
                m_log.Print("%s at %u answered on this port before: it is tried first\n",
                            answer.protocol.c_str(), static_cast<unsigned>(answer.rate));
            }
            return first;
        }
    }
    const KnownBoard* board = identity.board;
    if (board != nullptr && board->isBoard)
    {
        size_t first = Find(ProtocolOf(board->protocol).name, board->baudRate);
        if (first < m_attempts.size() && gVerbose)
        {
            m_log.Print("The port looks like %s: %s is tried first\n", board->name,
                        m_attempts[first].protocol->name);
        }
        return first;
    }
    return m_attempts.size();
}

void DiscoveryEngine::Order(size_t first)
{
    m_order.clear();
    if (first < m_attempts.size() && Eligible(first))
    {
        m_order.push_back(first);
    }
    for (size_t i = 0; i < m_attempts.size(); ++i)
    {
        if (i != first && Eligible(i) && !HeardOnly(i))
        {
            m_order.push_back(i);
        }
    }
    m_next = 0;
}

EngineReport DiscoveryEngine::Begin()
{
    m_found = false;
    m_ended = false;
    m_heard = SIZE_MAX;
    m_windowEnd = NowMs() + m_board.options.waitMs;
    Order(m_last != SIZE_MAX ? m_last : FirstChoice());
    if (m_order.empty())
    {
        m_log.Error("No protocol can be searched for at the rate given\n");
        return End(EngineReport::Failed);
    }

    m_attempt = m_order[0];
    return StartAttempt();
}

// Only a search reads or writes the memory; a failure to keep it costs the next run a window.
void DiscoveryEngine::Remember(const Attempt& attempt)
{
    if (m_board.options.noMemory)
    {
        return;
    }
    SearchAnswer answer;
    answer.protocol = attempt.protocol->name;
    answer.rate = attempt.baudRate;
    std::string reason;
    if (!SearchMemoryRemember(m_memoryKey, answer, &reason) && gVerbose)
    {
        m_log.Print("The answer is not remembered: %s\n", reason.c_str());
    }
}

// What was remembered did not answer, nor anything else: the next search starts afresh.
void DiscoveryEngine::ForgetStale()
{
    if (m_board.options.noMemory || !m_remembered)
    {
        return;
    }
    m_remembered = false;
    std::string reason;
    SearchMemoryForget(m_memoryKey, &reason);
}

EngineReport DiscoveryEngine::StartAttempt()
{
    const Attempt& attempt = m_attempts[m_attempt];
    if (m_board.port.BaudRate() != attempt.baudRate && !m_board.port.SetBaudRate(attempt.baudRate))
    {
        m_log.Error("The port refused the rate %u\n", static_cast<unsigned>(attempt.baudRate));
        return End(EngineReport::Failed);
    }
    if (gVerbose)
    {
        m_log.Print("Trying %s at %u\n", attempt.protocol->name,
                    static_cast<unsigned>(attempt.baudRate));
    }
    // What comes before a bootloader has answered may be garbage at a wrong rate or another
    // protocol's answers: it is shown only once this attempt has found the bootloader.
    m_board.terminal.Hold();
    EngineSetup setup = m_setup;
    setup.ask = true;
    setup.window.windowMs = AttemptMs(*attempt.protocol);
    setup.window.reportSilence = false;
    // The open of the port reset the board for the very first attempt; every other one resets
    // it again, as a bootloader that met a wrong rate or protocol may have given up.
    setup.window.reopenAtFirstBegin = m_begun;
    m_begun = true;
    // Across the protocols an autobaud urboot may be the one to find.
    if (attempt.protocol->searchLeadsWithSync && !m_board.options.protocolGiven())
    {
        LineSend* line = &m_board.line;
        setup.window.leadIn = [line] { line->SendData(kTimedSync, sizeof kTimedSync); };
    }
    m_havePrevious = false;
    m_engine = MakeProtocolSession(*attempt.protocol, setup);
    EngineReport report = m_engine->Begin();
    if (report == EngineReport::Failed)
    {
        // The port was lost as the board was reset (the engine said so): no other attempt can
        // do better.
        return End(report);
    }
    return Pass(report);
}

EngineReport DiscoveryEngine::NextAttempt()
{
    if (NowMs() >= m_windowEnd)
    {
        ReportSilence();
        ForgetStale();
        return End(EngineReport::Failed);
    }
    if (m_heard < m_attempts.size())
    {
        // Out of turn: the round goes on after it where it was.
        m_attempt = m_heard;
        m_heard = SIZE_MAX;
        return StartAttempt();
    }
    m_next = (m_next + 1) % m_order.size();
    m_attempt = m_order[m_next];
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
        // With the rate given, the default protocol found is what the run would have used anyway.
        if (m_givenRate == 0 || attempt.protocol != &DefaultProtocol())
        {
            ReportFound(attempt);
        }
        Remember(attempt);
    }
    if (report == EngineReport::Failed && !m_found)
    {
        return NextAttempt();
    }
    if (report != EngineReport::Continue)
    {
        return End(report);
    }
    return report;
}

// The search is over: what comes now is the terminal's again.
EngineReport DiscoveryEngine::End(EngineReport report)
{
    m_ended = true;
    if (!m_found)
    {
        m_board.terminal.Drop();
    }
    return report;
}

// What to give to skip the search: the rate and the protocol's option, but not the default
// protocol's, nor a rate that is only a label (a USB bootloader's).
void DiscoveryEngine::ReportFound(const Attempt& attempt) const
{
    const ProtocolRow& row = *attempt.protocol;
    std::string give;
    if (row.reset != ResetKind::BaudTouch && m_givenRate == 0)
    {
        give = "-b " + std::to_string(attempt.baudRate);
    }
    if (&row != &DefaultProtocol())
    {
        give += std::string(give.empty() ? "" : " ") + row.option;
    }
    m_log.Print("Found %s at %u (give %s to skip the search)\n", row.name,
                static_cast<unsigned>(attempt.baudRate), give.c_str());
}

void DiscoveryEngine::ReportSilence() const
{
    std::string tried;
    size_t eligible = 0;
    for (size_t i = 0; i < m_attempts.size(); ++i)
    {
        if (!Eligible(i) || HeardOnly(i))
        {
            continue;
        }
        if (eligible > 0)
        {
            tried += ", ";
        }
        const ProtocolRow& row = *m_attempts[i].protocol;
        char touch[64];
        snprintf(touch, sizeof touch, " through the 1200-baud touch (%.1f s for its port)",
                 kTouchAttemptMs / 1000.0);
        tried += row.name + (row.reset == ResetKind::BaudTouch
                                 ? std::string(touch)
                                 : " at " + std::to_string(m_attempts[i].baudRate));
        ++eligible;
    }
    m_log.Error(
        "No bootloader answered within %.1f s: tried %s, one bootloader window of %.2f s "
        "each, in turn. Check the port, and whether the board resets by itself when the port "
        "opens; if it does not, press its reset button once tarvik waits\n",
        m_board.options.waitMs / 1000.0, tried.c_str(), kAttemptMs / 1000.0);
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
        m_board.terminal.StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    if (!m_found && m_attempts[m_attempt].protocol->reset == ResetKind::ModemLines)
    {
        Listen(byte);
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

bool RateToBeFound(const Options& options)
{
    if (!options.resetLine)
    {
        return false;
    }
    // With a rate given, the protocols are searched for at it, unless one is chosen.
    if (options.baudStr != nullptr)
    {
        return !options.protocolGiven();
    }
    // A USB bootloader's rate is only a label: given its protocol, there is nothing to find.
    const ProtocolRow& protocol = options.Protocol();
    return !options.protocolGiven() ||
           (protocol.searchRateCount > 0 && protocol.reset == ResetKind::ModemLines);
}

std::unique_ptr<DownloadEngine> MakeDiscoveryEngine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new DiscoveryEngine(setup));
}
