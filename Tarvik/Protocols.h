// The bootloader protocols, one row each: how the run chooses one (its option), the engine that
// speaks it, how its board is reset and followed, the rates it is searched at, and what it can
// do. The options, the start-up, the reader loop, the run's policy and the rate search ask the
// row; none of them knows a protocol by name. A new protocol is one engine file and one row here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Engine.h"

// How a protocol's board is reset into its bootloader as a download begins, and how its port is
// followed (ResetStrategy.h).
enum class ResetKind
{
    // DTR and RTS pulsed (an auto-reset circuit); a port without modem lines is opened again,
    // which resets a board that follows the open.
    ModemLines,
    // The port opened at 1200 baud and closed: the application's USB code resets the chip into
    // its bootloader, which comes up as a port of its own.
    BaudTouch,
};

// A rate the search tries a protocol at; the searches go by rank, the most common boards first.
struct SearchRate
{
    uint32_t baudRate;
    unsigned rank;
};

// The rows, by name, for the tables that point at one (the USB boards).
enum class ProtocolId
{
    Stk500,
    MegaLoad,
    Stk500v2,
    Avr109,
    Urboot,
};

struct ProtocolRow
{
    ProtocolId id;
    const char* name;       // as the messages name it
    const char* option;     // the option that chooses it, as the messages name it
    const char* longOption; // that option's long name ("stk500v2" for --stk500v2)
    char shortOption;       // its letter, or 0
    const char* help;       // its line in --help-all (at most 50 columns)
    // The engine; setup.ask says whether it asks for its bootloader (it always does when the
    // row says so, and with --reset).
    std::unique_ptr<DownloadEngine> (*make)(const EngineSetup& setup);
    bool asksBootloader; // its bootloaders never announce themselves: it always asks
    bool resetsBoard;    // it resets the board as each download begins, without --reset too
    bool readsBack;      // it reads its flash back: a verify, --read
    bool comparesFirst;  // --skip-same: it can read a page before it writes it
    // Why --skip-same is refused, for a protocol that reads back but cannot compare first.
    const char* whyNoSkipSame;
    bool wantsLowLatency; // every page costs a round trip: the adapter's latency timer matters
    ResetKind reset;
    const SearchRate* searchRates; // the rates the search tries it at; none: never searched
    size_t searchRateCount;
    // Its engine moves the EEPROM too (--eeprom, --read-eeprom) and can tell what its
    // bootloader is and can do (--info); whether the bootloader itself can is its row's matter
    // (Bootloaders.h).
    bool movesEeprom = false;
    // The search sends the synchronisation request of STK500 and urprotocol, 0x30 0x20, ahead
    // of this protocol's own first request after each reset: an autobaud bootloader (urboot's)
    // takes the host's rate from the first byte it hears, and must hear that 0x30.
    bool searchLeadsWithSync = false;
    // For a protocol whose bootloaders answer the request of another protocol's attempt (urboot
    // answers STK500's): true for two bytes in a row that are its bootloader's answer. A search
    // across the protocols tries it only once an attempt has heard such an answer, at that
    // attempt's rate, next; and first where it answered on the port before.
    bool (*answerHeard)(uint8_t first, uint8_t second) = nullptr;
};

extern const ProtocolRow kProtocols[];
extern const size_t kProtocolCount;

// The default protocol's row (STK500).
const ProtocolRow& DefaultProtocol();
const ProtocolRow& ProtocolOf(ProtocolId id);
// The row of the protocol with this name; null when none has it.
const ProtocolRow* ProtocolNamed(const char* name);
