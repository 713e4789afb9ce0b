#include "AskedStart.h"

AskedStart::Outcome AskedStart::End(Outcome outcome)
{
    m_active = false;
    m_asking.Stop();
    return outcome;
}

AskedStart::Outcome AskedStart::Begin(const AskWindow& window, uint32_t waitMs,
                                      ResetStrategy* reset)
{
    m_asking.Begin(window, waitMs, reset);
    m_leadIn = window.leadIn;
    m_active = true;
    return Outcome::Asking;
}

AskedStart::Outcome AskedStart::Act(BootloaderAsking::Action action)
{
    switch (action)
    {
    case BootloaderAsking::Action::Wait:
        return Outcome::Asking;
    case BootloaderAsking::Action::SendRequest:
        m_peer.SendSyncRequest();
        m_asking.RequestSent();
        return Outcome::Asking;
    case BootloaderAsking::Action::Settled:
        return End(Outcome::Settled);
    case BootloaderAsking::Action::WindowOver:
        return End(m_asking.NeverQuiet() ? Outcome::NeverQuiet : Outcome::Silent);
    }
    return Outcome::Asking;
}

AskedStart::Outcome AskedStart::HandleByte(uint8_t byte)
{
    if (!m_active)
    {
        return Outcome::Asking;
    }
    switch (m_peer.TakeSyncByte(byte))
    {
    case SyncPeer::Answer::None:
    case SyncPeer::Answer::Partial:
        // Whatever it is, the line is not quiet yet.
        return Act(m_asking.NotQuiet());
    case SyncPeer::Answer::Earlier:
        if (m_asking.CurrentStep() != BootloaderAsking::Step::Settling)
        {
            return Outcome::Asking; // the one out is answered after it
        }
        break;
    case SyncPeer::Answer::Current:
        if (!m_asking.Listening())
        {
            // An answer to a request sent before the reset: the chip has forgotten it.
            return Outcome::Asking;
        }
        break;
    }
    return Act(m_asking.AnswerArrived(m_peer.SyncBacklogMs()));
}

AskedStart::Outcome AskedStart::HandleTimer()
{
    if (!m_active)
    {
        return Outcome::Asking;
    }
    bool leavingReset = m_asking.CurrentStep() == BootloaderAsking::Step::LeavingReset;
    BootloaderAsking::Action action = m_asking.TimerExpired();
    if (leavingReset && action == BootloaderAsking::Action::SendRequest && m_leadIn)
    {
        // The chip listens again: the lead-in is the first it hears after the reset.
        m_leadIn();
    }
    return Act(action);
}
