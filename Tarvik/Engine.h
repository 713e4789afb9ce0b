// A download engine, as the reader loop sees it: it takes the bytes the target sends and the
// expiry of its own timer, and reports after each whether it goes on, how the download ended,
// or that it hands the line back to the terminal. Each protocol is one such engine; what it
// needs from the rest of the program (the terminal, the line, the image, the options) it takes
// from its board (BoardContext.h), and nothing of the loop or of the run's policy.
#pragma once

#include <cstdint>
#include <functional>

#include "State.h"

enum class EngineReport
{
    Continue,  // the engine keeps the line: the next byte or timer is its own
    Succeeded, // every page confirmed and the target started; the line goes to the terminal
    Failed,    // the download failed (its reason is logged); the line goes to the terminal,
               // unless HoldsLine() says the engine still reads it
    Terminal,  // the line goes to the terminal without a result of this report's own
};

// Where an engine stands, for the run's limits and for the keys the user types.
enum class EnginePhase
{
    Waiting, // for the bootloader to make itself known; nothing sent to it yet
    Asking,  // requests sent, no answer yet: keys wait, so as not to reach the bootloader
    Running, // the bootloader answers: the download runs
    Ended,   // the result has been reported
};

// What a download confirmed and wrote, for its summary: the image's bytes it confirmed, those of
// them it had to write (pages found already equal are not written), and the bytes of the erased
// pages it wrote where the file leaves pages out (--erase, or a bootloader that must be given
// every page from 0); and of the EEPROM, the bytes confirmed and those of them written (or,
// for a backup, read).
struct TransferCounts
{
    uint32_t confirmed = 0;
    uint32_t written = 0;
    uint32_t erasedWritten = 0;
    uint32_t eepromConfirmed = 0;
    uint32_t eepromWritten = 0;
    bool eeprom = false; // the download moved EEPROM
};

class DownloadEngine
{
  public:
    DownloadEngine() = default;
    virtual ~DownloadEngine() = default;
    DownloadEngine(const DownloadEngine&) = delete;
    DownloadEngine& operator=(const DownloadEngine&) = delete;

    // The download begins (at the start of the run, or again under --watch).
    virtual EngineReport Begin() = 0;
    // One byte from the target, in arrival order.
    virtual EngineReport HandleByte(uint8_t byte) = 0;
    // The engine's timer has run out.
    virtual EngineReport HandleTimer() { return EngineReport::Continue; }

    virtual EnginePhase Phase() const = 0;
    // What the engine waits for now, for the message when a limit runs out.
    virtual const char* Awaiting() const = 0;
    // True when the engine times the bootloader's window itself (it asks for it), so that the
    // run's own wait limit stays out of its way.
    virtual bool TimesItsOwnWait() const { return false; }
    // After Failed: true while the engine still reads the line (in step with a bootloader it has
    // stopped talking to), until a byte makes it report Terminal.
    virtual bool HoldsLine() const { return false; }
    // For the summary of a download that succeeded: what it confirmed and wrote.
    virtual TransferCounts Counts() const { return TransferCounts(); }
    // A sentence for the error line when the bootloader never made itself known within the
    // run's wait: what the user can do about it.
    virtual const char* SilenceAdvice() const
    {
        return "Reset the board, and check the port, the rate and the protocol";
    }
    // Milliseconds until the engine's own timer runs out (then HandleTimer is called); -1 when
    // it waits for bytes only. Each engine keeps its timer itself.
    virtual int64_t TimerLeftMs() const { return -1; }
    // After the report for a byte that ended the download: true when that byte was not the
    // bootloader's but the terminal's (the started application's first output), to be shown
    // once the result has been taken.
    virtual bool EndingByteIsTerminals() const { return false; }
    // After Succeeded: how long the chip may take to start the application once the bootloader
    // has let go (a reset through the watchdog, or the bootloader's own read timeout). Keys typed
    // during the download wait that long, since the bootloader would take them for commands (on
    // optiboot a 'd' and three more keys erase a page). 0: they go out at once.
    virtual uint32_t ApplicationStartMs() const { return 0; }
    // True once the bootloader has answered in this download (its answer confirmed, and the line
    // quiet after it, where the engine had to ask), however the download ended: a search for the
    // rate and the protocol goes on only past an engine that heard nothing.
    virtual bool BootloaderAnswered() const { return false; }
    // True when the engine follows its board off a port that goes away (a USB board whose line
    // is on its bootloader's port, which leaves the bus as the board resets): the reader loop
    // then neither ends the run nor waits for the port's name, but hands the loss to PortLost.
    virtual bool FollowsLostPort() const { return false; }
    // The port has gone (its descriptor is detached) while the engine had the line: a download
    // under way has failed, which the report says.
    virtual EngineReport PortLost() { return EngineReport::Failed; }
};

// For the engines that ask for their bootloader (the stock bootloaders never announce
// themselves): how long they go on asking, whether they report it when nothing answered, and
// how they reset the board as a download begins.
struct AskWindow
{
    uint32_t windowMs = 0;     // how long to go on asking; 0: the run's --wait
    bool reportSilence = true; // log an error line when nothing answered in the window
    // Reset the board by opening a port without modem lines again even at the first download
    // (the port was not just opened: a search tries one rate after another).
    bool reopenAtFirstBegin = false;
    // Sends what goes out ahead of the first request after each reset; none: nothing does.
    std::function<void()> leadIn;
};

struct BoardContext;
class ResetStrategy;

// What an engine is made with: the board it runs on, how it asks for its bootloader, and the
// reset of its protocol's row, which the asking may use again.
struct EngineSetup
{
    BoardContext* board = nullptr;
    // The engine asks for its bootloader (with --reset, or always, as the protocol may), rather
    // than wait for it to announce itself.
    bool ask = false;
    AskWindow window;
    ResetStrategy* reset = nullptr; // owned by the session around the engine; may be null
};
