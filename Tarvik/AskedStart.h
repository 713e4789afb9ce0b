// The start of a download with a bootloader that must be asked for (the stock bootloaders never
// announce themselves): the board is reset, the protocol's synchronisation request goes out one
// at a time, an answer is confirmed by a second exchange, and the line must then fall quiet
// (BootloaderAsking.h says why). The protocol supplies its request and recognises its answer;
// this runs the asking for it and says how it ended.
#pragma once

#include <cstdint>
#include <functional>

#include "BootloaderAsking.h"
#include "Engine.h"

// What the asking needs from a protocol.
class SyncPeer
{
  public:
    enum class Answer
    {
        None,    // the byte is no part of an answer: the peer has shown it as terminal text
        Partial, // an answer has begun
        Current, // a whole answer to the request out
        Earlier, // a whole answer to a request sent before the one out
    };

    virtual ~SyncPeer() = default;
    virtual void SendSyncRequest() = 0;
    virtual Answer TakeSyncByte(uint8_t byte) = 0;
    // How long the answers to a few more requests would take on the line: an answer still on
    // its way behind the confirming one arrives within the quiet wait.
    virtual uint32_t SyncBacklogMs() const = 0;
};

class AskedStart
{
  public:
    enum class Outcome
    {
        Asking,     // go on
        Settled,    // the bootloader answered, was confirmed, and the line is quiet
        Silent,     // nothing answered (and was confirmed) within the window
        NeverQuiet, // the line never fell quiet after a confirmed answer
    };

    explicit AskedStart(SyncPeer& peer) : m_peer(peer) {}

    // The board has just been reset (ResetStrategy.h); `reset` may reset it again.
    Outcome Begin(const AskWindow& window, uint32_t waitMs, ResetStrategy* reset);
    Outcome HandleByte(uint8_t byte);
    Outcome HandleTimer();

    // True between Begin and an outcome other than Asking.
    bool Active() const { return m_active; }
    EnginePhase Phase() const { return m_active ? m_asking.Phase() : EnginePhase::Ended; }
    int64_t TimerLeftMs() const { return m_active ? m_asking.TimerLeftMs() : -1; }
    uint32_t WindowMs() const { return m_asking.WindowMs(); }

  private:
    Outcome Act(BootloaderAsking::Action action);
    Outcome End(Outcome outcome);

    SyncPeer& m_peer;
    BootloaderAsking m_asking;
    std::function<void()> m_leadIn;
    bool m_active = false;
};
