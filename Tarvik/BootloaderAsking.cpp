#include "BootloaderAsking.h"

#include "ResetStrategy.h"

namespace
{

// After the reset edge the chip waits out its start-up time (65 ms with the fuses of these
// boards) with the receiver off; a request sent meanwhile is lost. The first request then waits
// in the receiver through the bootloader's own start-up and is answered as soon as it listens;
// the margin covers a board that notices the reset a moment late.
const uint32_t kLeaveResetMs = 100;
// How long one request may go unanswered: a bootloader's start-up (optiboot's LED flashes, the
// chip's start-up time) and a slow line's round trip. Without modem lines (the button resets
// the board) it is also the interval between requests, which must leave the bootloader time
// to take each one alone.
const uint32_t kAskMs = 700;
// The confirming exchange may take as long as the first answer did, and at least this.
const uint32_t kMinConfirmMs = 300;
// Quiet after the confirming answer, and at least a round trip.
const uint32_t kMinQuietMs = 10;
// A line that never falls quiet after a confirmation (a stream that happened to hold an answer,
// a peer that answers every request twice) is given up on once the window is over, and no
// sooner than this after the first confirmation: a bootloader found late in the window still
// gets its quiet.
const uint32_t kMaxSettleMs = kAskMs;

} // namespace

void BootloaderAsking::Begin(const AskWindow& window, uint32_t waitMs, ResetStrategy* reset)
{
    m_reset = reset;
    m_neverQuiet = false;
    m_settleBy = 0;
    m_windowMs = window.windowMs != 0 ? window.windowMs : waitMs;
    m_windowEnd = NowMs() + m_windowMs;
    m_step = Step::LeavingReset;
    m_timer.Arm(kLeaveResetMs);
}

BootloaderAsking::Action BootloaderAsking::AskNow()
{
    m_step = Step::Asking;
    return Action::SendRequest;
}

bool BootloaderAsking::CanResetAgain() const
{
    return m_reset != nullptr && m_reset->CanResetAgain();
}

BootloaderAsking::Action BootloaderAsking::ResetAndAsk()
{
    if (m_reset != nullptr && m_reset->ResetAgain())
    {
        m_step = Step::LeavingReset;
        m_timer.Arm(kLeaveResetMs);
        return Action::Wait;
    }
    return AskNow();
}

void BootloaderAsking::RequestSent()
{
    m_sentAt = NowMs();
    if (m_step == Step::Asking)
    {
        // The window ends when the run's wait says, not a request's wait later.
        uint64_t left = m_windowEnd > m_sentAt ? m_windowEnd - m_sentAt : 0;
        m_timer.Arm(left < kAskMs ? left : kAskMs);
    }
}

BootloaderAsking::Action BootloaderAsking::AnswerArrived(uint32_t backlogMs)
{
    uint64_t took = NowMs() - m_sentAt;
    switch (m_step)
    {
    case Step::Asking:
        // The first answer took the bootloader's start-up and a round trip at most: the
        // confirming exchange gets that long again.
        m_firstAnswerMs = took;
        m_step = Step::Confirming;
        m_timer.Arm(took > kMinConfirmMs ? took + kMinConfirmMs : kMinConfirmMs * 2);
        return Action::SendRequest;
    case Step::Confirming:
    {
        // Confirmed: the round trip it took is the line's as it is.
        if (m_settleBy == 0)
        {
            uint64_t soonest = NowMs() + kMaxSettleMs;
            m_settleBy = m_windowEnd > soonest ? m_windowEnd : soonest;
        }
        uint32_t roundTrip = static_cast<uint32_t>(took);
        m_quietMs = (roundTrip > kMinQuietMs ? roundTrip : kMinQuietMs) + backlogMs;
        m_step = Step::Settling;
        m_timer.Arm(m_quietMs);
        return Action::Wait;
    }
    case Step::Settling:
        if (SettlingOver())
        {
            return Action::WindowOver;
        }
        // An answer arrived after the confirming one, late or twice: the one just confirmed may
        // have been it. Confirm once more.
        m_step = Step::Confirming;
        m_timer.Arm(m_firstAnswerMs + kMinConfirmMs);
        return Action::SendRequest;
    case Step::LeavingReset:
    case Step::Settled:
    case Step::Silent:
        break;
    }
    return Action::Wait;
}

BootloaderAsking::Action BootloaderAsking::NotQuiet()
{
    if (m_step != Step::Settling)
    {
        return Action::Wait;
    }
    if (SettlingOver())
    {
        return Action::WindowOver;
    }
    m_timer.Arm(m_quietMs);
    return Action::Wait;
}

bool BootloaderAsking::SettlingOver()
{
    if (NowMs() < m_settleBy)
    {
        return false;
    }
    // What looked like the bootloader's answers was part of a stream that goes on.
    m_timer.Cancel();
    m_step = Step::Silent;
    m_neverQuiet = true;
    return true;
}

BootloaderAsking::Action BootloaderAsking::TimerExpired()
{
    if (!m_timer.Passed())
    {
        return Action::Wait;
    }
    m_timer.Cancel();
    switch (m_step)
    {
    case Step::LeavingReset:
        return AskNow();
    case Step::Asking:
    case Step::Confirming:
        // Silence: the request was lost in a reset, or the first answer was not the
        // bootloader's (an application's bytes, or garbage at a wrong rate, that looked like
        // one).
        // A reset through the modem lines needs the chip's start-up and then an answer's time:
        // with less of the window left than that, another one would only overrun it.
        if (NowMs() + (CanResetAgain() ? kLeaveResetMs + kMinConfirmMs : 0) >= m_windowEnd)
        {
            m_step = Step::Silent;
            return Action::WindowOver;
        }
        return ResetAndAsk();
    case Step::Settling:
        m_step = Step::Settled;
        return Action::Settled;
    case Step::Settled:
    case Step::Silent:
        break;
    }
    return Action::Wait;
}

EnginePhase BootloaderAsking::Phase() const
{
    switch (m_step)
    {
    case Step::LeavingReset:
    case Step::Asking:
        return EnginePhase::Asking;
    case Step::Confirming:
    case Step::Settling:
    case Step::Settled:
        return EnginePhase::Running;
    case Step::Silent:
        break;
    }
    return EnginePhase::Ended;
}

int64_t BootloaderAsking::TimerLeftMs() const
{
    return m_timer.LeftMs();
}

void BootloaderAsking::Stop()
{
    m_timer.Cancel();
}
