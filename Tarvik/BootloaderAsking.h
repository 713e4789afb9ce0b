// How an engine asks a stock bootloader for its attention, whatever its protocol. On the chip
// the receiver holds two bytes and the one being shifted in, and a byte that arrives while the
// chip is held in reset or while those are full is lost; a bootloader that is still starting
// reads nothing; optiboot answers a byte that starts no command by resetting into the
// application. So no more than one request is ever outstanding while the bootloader may still
// be starting, an answer is believed only once a second exchange has confirmed it, and the
// line must then stay quiet for the round trip that exchange took, so that an answer still on
// its way is not taken for the answer to the next command.
//
// The engine sends its protocol's request when told to, and says when the request's answer
// arrives; this class keeps the steps, the timer and the window.
#pragma once

#include <cstdint>

#include "Clock.h"
#include "Engine.h"

class ResetStrategy;

class BootloaderAsking
{
  public:
    enum class Step
    {
        LeavingReset, // the board was reset: the chip is not listening yet
        Asking,       // one request out, waiting for its answer
        Confirming,   // answered once; a second request checks the answer was the bootloader's
        Settling,     // confirmed; the line must stay quiet before the download goes on
        Settled,      // the bootloader is there: the engine downloads
        Silent,       // nothing answered within the window
    };

    // What the engine is to do after a call.
    enum class Action
    {
        Wait,        // nothing: wait for the next byte or the timer
        SendRequest, // send the protocol's request now, then call RequestSent
        Settled,     // the line is quiet after a confirmed answer: the download goes on
        WindowOver,  // nothing (confirmed) answered within the window
    };

    // Opens the window as a download begins, the board just reset (its window's windowMs long,
    // else waitMs). `reset` resets the board again when a request goes unanswered; it may be
    // null (then the requests go out again without a reset).
    void Begin(const AskWindow& window, uint32_t waitMs, ResetStrategy* reset);

    void RequestSent();
    // The answer to the request out has arrived. `backlogMs`: how long the answers to a few more
    // requests would take on the line, added to the quiet wait.
    Action AnswerArrived(uint32_t backlogMs);
    // A byte that is no answer arrived while settling: the line is not quiet yet. WindowOver
    // when it has not been quiet by the end of the window.
    Action NotQuiet();
    Action TimerExpired();

    Step CurrentStep() const { return m_step; }
    bool Listening() const { return m_step != Step::LeavingReset; }
    // True when the window ended because the line never fell quiet after a confirmation.
    bool NeverQuiet() const { return m_neverQuiet; }
    EnginePhase Phase() const;
    int64_t TimerLeftMs() const;
    uint32_t WindowMs() const { return m_windowMs; }
    // Stops the timer: the engine downloads, or has given up.
    void Stop();

  private:
    Action AskNow();
    bool CanResetAgain() const;
    Action ResetAndAsk();
    // True, and the asking given up, when settling has gone on past its limit.
    bool SettlingOver();

    Step m_step = Step::Silent;
    ResetStrategy* m_reset = nullptr;
    bool m_neverQuiet = false;
    uint32_t m_windowMs = 0;
    uint64_t m_windowEnd = 0;
    uint64_t m_sentAt = 0;
    uint64_t m_firstAnswerMs = 0;
    uint32_t m_quietMs = 0;
    uint64_t m_settleBy = 0; // settling must end by then; 0: not confirmed yet
    Deadline m_timer;
};
