// Synchronising with an STK500 bootloader that must be asked (BootloaderAsking.h says how), then
// downloading through the STK500 engine.

#include "Stk500Sync.h"

#include "BootloaderAsking.h"
#include "LineSend.h"
#include "Log.h"
#include "StateSTK500.h"
#include "Terminal.h"
#include "stk500-command.h"

namespace
{

// The engine has two stages. While m_active is set, m_asking decides what comes next and Act
// carries it out; once m_handed is set, bytes and timer expiries go to the STK500 state functions
// through m_state. The two flags are never both set, and with both clear the engine has ended or
// not begun.
class Stk500SyncEngine : public DownloadEngine
{
  public:
    explicit Stk500SyncEngine(const AskWindow& window) : m_window(window) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return true; }
    // m_handed is tested first, so the STK500 engine's state is not consulted while still asking.
    bool HoldsLine() const override { return m_handed && Stk500HoldsLine(m_state); }
    uint32_t BytesConfirmed() const override { return Stk500BytesConfirmed(); }
    uint32_t BytesWritten() const override { return Stk500BytesWritten(); }
    int64_t TimerLeftMs() const override;
    bool BootloaderAnswered() const override { return m_asking.Confirmed(); }
    uint32_t ApplicationStartMs() const override { return Stk500ApplicationStartMs(); }

  private:
    EngineReport Act(BootloaderAsking::Action action);
    EngineReport WindowOver();
    // True when the byte completes an answer (0x14 0x10); other bytes are the terminal's.
    bool TakeAnswerByte(uint8_t byte);

    AskWindow m_window;
    BootloaderAsking m_asking;
    bool m_active = false; // asking: not yet handed to the STK500 engine, not given up
    bool m_handed = false; // synchronised: the STK500 engine has the line
    // The last byte was 0x14, held back from the terminal until the next byte shows whether it
    // began an answer.
    bool m_sawInSync = false;
    StatePtr m_state = StateLog;
};

EngineReport Stk500SyncEngine::Begin()
{
    m_handed = false;
    m_active = false;
    // A StateLog result ends the call as Terminal before any asking begins.
    m_state = StartSTK500();
    if (m_state == StatePtr(StateLog))
    {
        return EngineReport::Terminal;
    }
    // On failure both flags stay clear, so later bytes are only shown and Phase gives Ended.
    if (!m_asking.Begin(m_window))
    {
        return EngineReport::Failed;
    }
    m_active = true;
    m_sawInSync = false;
    return EngineReport::Continue;
}

EngineReport Stk500SyncEngine::Act(BootloaderAsking::Action action)
{
    switch (action)
    {
    case BootloaderAsking::Action::Wait:
        return EngineReport::Continue;
    case BootloaderAsking::Action::SendRequest:
    {
        static const uint8_t cmd[] = {Cmnd_STK_GET_SYNC, Sync_CRC_EOP};
        SendData(cmd, sizeof cmd);
        // A 0x14 held from before this request must not pair with a 0x10 that arrives after it.
        m_sawInSync = false;
        m_asking.RequestSent();
        return EngineReport::Continue;
    }
    case BootloaderAsking::Action::Settled:
        m_active = false;
        m_handed = true;
        m_state = Stk500ContinueAfterSync();
        // Continuing may already have produced a report, so it is taken now and not at the next
        // byte or timer expiry.
        return Stk500TakeReport();
    case BootloaderAsking::Action::WindowOver:
        return WindowOver();
    }
    return EngineReport::Continue;
}

// Reached only while asking. NeverQuiet separates a line that answered but kept sending from one
// that gave no answer; without reportSilence the failure is returned with no message. Dividing by
// 1000.0 keeps the fraction, so 2500 ms prints as 2.5 s.
EngineReport Stk500SyncEngine::WindowOver()
{
    m_active = false;
    if (m_window.reportSilence && m_asking.NeverQuiet())
    {
        LogError("The line did not fall quiet after the answer to the synchronisation request "
                 "within %.1f s: taken for no bootloader. Check that nothing else sends on the "
                 "port and that the rate is right\n",
                 m_asking.WindowMs() / 1000.0);
    }
    else if (m_window.reportSilence)
    {
        LogError("No bootloader answered the synchronisation request (0x30 0x20) within %.1f s. "
                 "Check the port and the rate, and whether the board resets by itself when the "
                 "port opens; if it does not, press its reset button once tarvik waits\n",
                 m_asking.WindowMs() / 1000.0);
    }
    return EngineReport::Failed;
}

EngineReport Stk500SyncEngine::HandleTimer()
{
    if (m_handed)
    {
        m_state = Stk500TimerExpired(m_state);
        return Stk500TakeReport();
    }
    // An expiry that comes after the asking has ended is ignored.
    return m_active ? Act(m_asking.TimerExpired()) : EngineReport::Continue;
}

// For 0x14 0x14 0x10 the first byte is held, the second releases it to the terminal and is held in
// its place, and the third completes the answer. For 0x14 0x41 both bytes are shown.
bool Stk500SyncEngine::TakeAnswerByte(uint8_t byte)
{
    if (m_sawInSync)
    {
        m_sawInSync = false;
        if (byte == Resp_STK_OK)
        {
            return true;
        }
        StateLog(static_cast<char>(Resp_STK_INSYNC));
    }
    if (byte == Resp_STK_INSYNC)
    {
        m_sawInSync = true;
    }
    else if (byte != 0x00)
    {
        // Until the bootloader answers, the line still carries what the application sends; an
        // announcing bootloader's 0x00 is not shown.
        StateLog(static_cast<char>(byte));
    }
    return false;
}

EngineReport Stk500SyncEngine::HandleByte(uint8_t byte)
{
    if (m_handed)
    {
        m_state = m_state(static_cast<char>(byte));
        // The next byte is handled by calling m_state, so a null result is replaced by StateLog.
        if (m_state == nullptr)
        {
            m_state = StateLog;
        }
        return Stk500TakeReport();
    }
    if (!m_active)
    {
        StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    // Read before the answer is passed on, so that only the answer that turns Confirmed true logs
    // the detection.
    bool wasConfirmed = m_asking.Confirmed();
    if (!TakeAnswerByte(byte))
    {
        // Every byte that completes no answer counts as noise on the line, even a held 0x14 or an
        // unshown 0x00.
        return Act(m_asking.NotQuiet());
    }
    if (!m_asking.Listening())
    {
        // An answer to a request sent before the reset: the chip has forgotten it.
        return EngineReport::Continue;
    }
    EngineReport report = Act(m_asking.AnswerArrived(LineTimeMs(2 * 4)));
    if (!wasConfirmed && m_asking.Confirmed())
    {
        Log("Bootloader detected\n");
    }
    return report;
}

EnginePhase Stk500SyncEngine::Phase() const
{
    if (m_handed)
    {
        return Stk500Phase();
    }
    return m_active ? m_asking.Phase() : EnginePhase::Ended;
}

const char* Stk500SyncEngine::Awaiting() const
{
    if (m_handed)
    {
        return Stk500Awaiting();
    }
    return "the answer to the synchronisation request";
}

int64_t Stk500SyncEngine::TimerLeftMs() const
{
    if (m_handed)
    {
        return Stk500TimerLeftMs();
    }
    // With neither stage running there is no wait to measure, hence -1.
    return m_active ? m_asking.TimerLeftMs() : -1;
}

} // namespace

std::unique_ptr<DownloadEngine> MakeStk500SyncEngine(const AskWindow& window)
{
    return std::unique_ptr<DownloadEngine>(new Stk500SyncEngine(window));
}
