// Synchronising with a bootloader that must be asked. On the chip its receiver holds two bytes
// and the one being shifted in, and a byte that arrives while the chip is held in reset or
// while those are full is lost. optiboot flashes its LED for about 375 ms after a reset with
// the receiver already on and reads nothing meanwhile, and it answers a byte that starts no
// command by resetting into the application. So no more than one request may be outstanding
// while the bootloader may still be starting, and an answer is only believed once a second
// exchange has confirmed it and the line has stayed quiet for a round trip.

#include "Stk500Sync.h"

#include "Clock.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "ResetLine.h"
#include "SerialPort.h"
#include "StateSTK500.h"
#include "Terminal.h"
#include "stk500-command.h"

namespace
{

// After the reset edge the chip waits out its start-up time (65 ms with the fuses of these
// boards) with the receiver off; a request sent meanwhile is lost. The first request then waits
// in the receiver through the bootloader's own start-up and is answered as soon as it listens.
const uint32_t kLeaveResetMs = 200;
// How long one request may go unanswered: a bootloader's start-up (optiboot's LED flashes, the
// chip's start-up time) and a slow line's round trip. Without modem lines (the button resets
// the board) it is also the interval between requests, which must leave the bootloader time
// to take each one alone.
const uint32_t kAskMs = 700;
// The confirming exchange may take as long as the first answer did, and at least this.
const uint32_t kMinConfirmMs = 300;
// Quiet after the confirming answer, and at least a round trip: an answer still on its way
// would otherwise be taken as the answer to the next command.
const uint32_t kMinQuietMs = 20;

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
    bool HoldsLine() const override { return m_step == Step::Handed && Stk500HoldsLine(m_state); }
    uint32_t BytesConfirmed() const override { return Stk500BytesConfirmed(); }
    uint32_t BytesWritten() const override { return Stk500BytesWritten(); }
    int64_t TimerLeftMs() const override;
    bool BootloaderAnswered() const override { return m_detected; }

  private:
    enum class Step
    {
        LeavingReset, // the board was reset: the chip is not listening yet
        Asking,       // one request out, waiting for its answer
        Confirming,   // answered once; a second request checks the answer was the bootloader's
        Settling,     // confirmed; the line must stay quiet before the download goes on
        Handed,       // synchronised: the STK500 engine has the line
        Given,        // nothing answered within the window
    };

    void SendGetSync();
    EngineReport ResetAndAsk();
    EngineReport AskAgain();
    EngineReport WindowOver();
    EngineReport AnswerSeen();
    EngineReport Synchronised();
    // True when the byte completes an answer (0x14 0x10); other bytes are the terminal's.
    bool TakeAnswerByte(uint8_t byte);

    AskWindow m_window;
    Step m_step = Step::Given;
    bool m_begun = false;
    bool m_detected = false;
    bool m_sawInSync = false;
    bool m_canPulse = false;
    uint32_t m_windowMs = 0;
    uint64_t m_windowEnd = 0;
    uint64_t m_sentAt = 0;
    uint64_t m_firstAnswerMs = 0;
    uint32_t m_quietMs = kMinQuietMs;
    Deadline m_timer;
    StatePtr m_state = StateLog;
};

void Stk500SyncEngine::SendGetSync()
{
    static const uint8_t cmd[] = {Cmnd_STK_GET_SYNC, Sync_CRC_EOP};
    SendData(cmd, sizeof cmd);
    m_sentAt = NowMs();
    m_sawInSync = false;
}

EngineReport Stk500SyncEngine::Begin()
{
    m_state = StartSTK500();
    if (m_state == StatePtr(StateLog))
    {
        m_step = Step::Given;
        return EngineReport::Terminal;
    }
    // At the start of the run the port has just been opened, which resets a board without modem
    // lines; a later download resets such a board by opening its port again.
    BoardReset reset = ResetBoard(gSerialPort, m_begun || m_window.reopenAtFirstBegin);
    m_begun = true;
    if (reset == BoardReset::Lost)
    {
        LogError("Lost the serial port while resetting the board\n");
        m_step = Step::Given;
        return EngineReport::Failed;
    }
    m_canPulse = reset == BoardReset::Pulsed;
    m_detected = false;
    m_windowMs = m_window.windowMs != 0 ? m_window.windowMs : gOptions.waitMs;
    m_windowEnd = NowMs() + m_windowMs;
    m_step = Step::LeavingReset;
    m_timer.Arm(kLeaveResetMs);
    return EngineReport::Continue;
}

EngineReport Stk500SyncEngine::ResetAndAsk()
{
    if (m_canPulse && PulseResetLine(gSerialPort.Fd()))
    {
        m_step = Step::LeavingReset;
        m_timer.Arm(kLeaveResetMs);
        return EngineReport::Continue;
    }
    return AskAgain();
}

EngineReport Stk500SyncEngine::AskAgain()
{
    m_step = Step::Asking;
    SendGetSync();
    // The window ends when the run's wait says, not a request's wait later.
    uint64_t now = NowMs();
    uint64_t left = m_windowEnd > now ? m_windowEnd - now : 0;
    m_timer.Arm(left < kAskMs ? left : kAskMs);
    return EngineReport::Continue;
}

EngineReport Stk500SyncEngine::WindowOver()
{
    m_timer.Cancel();
    m_step = Step::Given;
    if (!m_window.reportSilence)
    {
        return EngineReport::Failed;
    }
    LogError("No bootloader answered the synchronisation request (0x30 0x20) within %.1f s. "
             "Check the port and the rate, and whether the board resets by itself when the port "
             "opens; if it does not, press its reset button once tarvik waits\n",
             m_windowMs / 1000.0);
    return EngineReport::Failed;
}

EngineReport Stk500SyncEngine::HandleTimer()
{
    if (m_step == Step::Handed)
    {
        m_state = Stk500TimerExpired(m_state);
        return Stk500TakeReport();
    }
    if (!m_timer.Passed())
    {
        return EngineReport::Continue;
    }
    m_timer.Cancel();
    switch (m_step)
    {
    case Step::LeavingReset:
        return AskAgain();
    case Step::Asking:
    case Step::Confirming:
        // Silence: the request was lost in a reset, or the first answer was not the
        // bootloader's (an application's bytes that looked like one).
        if (NowMs() >= m_windowEnd)
        {
            return WindowOver();
        }
        return ResetAndAsk();
    case Step::Settling:
        return Synchronised();
    case Step::Handed:
    case Step::Given:
        break;
    }
    return EngineReport::Continue;
}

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

EngineReport Stk500SyncEngine::AnswerSeen()
{
    uint64_t took = NowMs() - m_sentAt;
    if (m_step == Step::Asking)
    {
        // The first answer took the bootloader's start-up and a round trip at most: the
        // confirming exchange gets that long again.
        m_firstAnswerMs = took;
        m_step = Step::Confirming;
        SendGetSync();
        m_timer.Arm(took > kMinConfirmMs ? took + kMinConfirmMs : kMinConfirmMs * 2);
        return EngineReport::Continue;
    }
    // Confirmed: a bootloader is there (not bytes of an application, or garbage at a wrong
    // rate, that looked like an answer once).
    if (!m_detected)
    {
        m_detected = true;
        Log("Bootloader detected\n");
    }
    // The confirming answer came after one round trip of the line as it is.
    uint32_t roundTrip = static_cast<uint32_t>(took);
    uint32_t backlog = LineTimeMs(2 * 4);
    m_quietMs = (roundTrip > kMinQuietMs ? roundTrip : kMinQuietMs) + backlog;
    m_step = Step::Settling;
    m_timer.Arm(m_quietMs);
    return EngineReport::Continue;
}

EngineReport Stk500SyncEngine::Synchronised()
{
    m_step = Step::Handed;
    m_state = Stk500ContinueAfterSync();
    return Stk500TakeReport();
}

EngineReport Stk500SyncEngine::HandleByte(uint8_t byte)
{
    switch (m_step)
    {
    case Step::Handed:
        m_state = m_state(static_cast<char>(byte));
        if (m_state == nullptr)
        {
            m_state = StateLog;
        }
        return Stk500TakeReport();
    case Step::LeavingReset:
    case Step::Asking:
    case Step::Confirming:
        if (TakeAnswerByte(byte) && m_step != Step::LeavingReset)
        {
            return AnswerSeen();
        }
        return EngineReport::Continue;
    case Step::Settling:
        // An answer to an earlier request arrived late: the one just confirmed may have been
        // it. Confirm again once this one is in.
        if (TakeAnswerByte(byte))
        {
            m_step = Step::Confirming;
            SendGetSync();
            m_timer.Arm(m_firstAnswerMs + kMinConfirmMs);
        }
        else
        {
            m_timer.Arm(m_quietMs);
        }
        return EngineReport::Continue;
    case Step::Given:
        StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    return EngineReport::Continue;
}

EnginePhase Stk500SyncEngine::Phase() const
{
    switch (m_step)
    {
    case Step::LeavingReset:
    case Step::Asking:
        return EnginePhase::Asking;
    case Step::Confirming:
    case Step::Settling:
        return EnginePhase::Running;
    case Step::Handed:
        return Stk500Phase();
    case Step::Given:
        break;
    }
    return EnginePhase::Ended;
}

const char* Stk500SyncEngine::Awaiting() const
{
    if (m_step == Step::Handed)
    {
        return Stk500Awaiting();
    }
    return "the answer to the synchronisation request";
}

int64_t Stk500SyncEngine::TimerLeftMs() const
{
    if (m_step == Step::Handed)
    {
        return Stk500TimerLeftMs();
    }
    return m_timer.LeftMs();
}

} // namespace

std::unique_ptr<DownloadEngine> MakeStk500SyncEngine(const AskWindow& window)
{
    return std::unique_ptr<DownloadEngine>(new Stk500SyncEngine(window));
}
