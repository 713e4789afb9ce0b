// How a protocol's board is reset into its bootloader as a download begins, and how its port is
// followed while the board is between the application's port and the bootloader's: the strategy
// of the protocol's row (ResetKind). Engines call none of this; the session around an engine
// (ProtocolSession.h) resets and follows, and the asking for a stock bootloader
// (BootloaderAsking.h) may reset again through the strategy it is given.
//
// The steps that take time (a USB board leaving the bus and coming back) are looked at on a
// timer, in the push model of the reader loop: a step answers Waiting, the caller looks again
// once TimerLeftMs has run out.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine.h"
#include "Protocols.h"

struct BoardContext;

class ResetStrategy
{
  public:
    enum class Step
    {
        Ready,   // the bootloader's port (or, following back, the application's) is the line
        Waiting, // not yet: look again when the timer has run out
        Failed,  // it did not come within its time; the reason is out, unless a search asked
    };

    virtual ~ResetStrategy() = default;

    // Resets the board as a download begins. At the first download of a run the port has just
    // been opened, which resets a board that follows the open; the strategy knows which download
    // this is. Failed when the port was lost on the way (its error line is out).
    virtual Step Reset() = 0;
    // Resets the board again while its bootloader is asked for and has not answered; false where
    // the board cannot be reset so (no modem lines).
    virtual bool CanResetAgain() const { return false; }
    virtual bool ResetAgain() { return false; }
    // True when the download is now on another port than the one named (the bootloader's own),
    // or the board has left the port named.
    virtual bool Moved() const { return false; }
    // True where the board leaves its port and comes back on another (a USB board): a port
    // lost while the line is on the bootloader's is the board on its way, to be followed.
    virtual bool FollowsTheBoard() const { return false; }
    // After Reset or FollowBack said Waiting, once the timer has run out: looks again.
    virtual Step Look() { return Step::Ready; }
    virtual int64_t TimerLeftMs() const { return -1; }
    // The download has ended (or failed) with the board away from the port named: the
    // application's port is to come back, and the line goes back to it. Ready at once where the
    // port never moved, or where the bootloader never answered and the line is on the
    // application's port already.
    virtual Step FollowBack(bool bootloaderAnswered)
    {
        (void)bootloaderAnswered;
        return Step::Ready;
    }
    // The bootloader never answered on the port moved to: the line goes back to the port named
    // at once, where it can (a search tries its next protocol there).
    virtual void ReturnToNamedPort() {}
    // What the strategy waits for now, for the run's messages.
    virtual const char* Awaiting() const { return "the bootloader"; }
};

// The strategy of a row's kind, for one board. `window` gives the time the bootloader's port may
// take to come up (its windowMs, else the run's --wait), whether a silence is reported, and
// whether a board without modem lines is reopened at the first download too.
std::unique_ptr<ResetStrategy> MakeResetStrategy(ResetKind kind, BoardContext& board,
                                                 const AskWindow& window);
