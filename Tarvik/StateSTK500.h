// The STK500 download engine: the protocol of the bootloaders that speak STK500 (optiboot,
// ATmegaBOOT and the like), as state functions fed one received byte at a time. It identifies
// the device by its signature, writes the image page by page, reads every page back and leaves
// programming mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Engine.h"
#include "State.h"

// The engine's step. Its number shows in a debug trace line, so the values are fixed.
enum Stk500State_t
{
    eIDLE = 0,
    SYNCING_RSP = 1,
    GET_PARAM_HW_VER_RSP = 2,
    GET_PARAM_SW_MAJOR_RSP = 3,
    GET_PARAM_SW_MINOR_RSP = 4,
    GET_SIGNATURE_RSP = 5,
    ENTER_PGM_MODE_RSP = 6,
    LOAD_WRITE_ADDR_RSP = 7,
    WRITE_PAGE_RSP = 8,
    LOAD_READ_ADDR_RSP = 9,
    VERIFY_PAGE_RSP = 10,
    LEAVE_PGM_MODE_RSP = 11,
    LOGGING = 12,
    RESTART = 13,
    // The engine has ended: refused before programming (an unknown device, an image that
    // does not suit it), or, when it synchronised actively, started the target. The logging
    // state takes the line.
    FINISHED = 14,
    // Steps of the opt-in passes, after the fixed ones: a page read before it is written, to
    // see whether the chip holds it already, and the reads of --read.
    LOAD_COMPARE_ADDR_RSP = 15,
    COMPARE_PAGE_RSP = 16,
    LOAD_BACKUP_ADDR_RSP = 17,
    BACKUP_READ_RSP = 18,
};

// Where the engine stands in the framing of a response: INSYNC, data bytes, OK.
enum PacketState_t
{
    ePacketLogging = 0,
    WaitingForINSYNC = 1,
    CollectingPacketData = 2,
    WaitingForOK = 3,
};

struct DeviceMap
{
    uint8_t signature[3];
    DeviceInfo deviceInfo;
};

extern const DeviceMap gDeviceMap[];
extern const size_t gNumDeviceMapEntries;

// The row of the chip with this three-byte signature; null for a chip not in the table.
const DeviceMap* LookupDevice(const uint8_t* signature);

// Prepares the engine; its first state, or StateLog when there is nothing to download.
// The engine then waits for the bootloader to announce itself with a 0x00.
StatePtrProxy StartSTK500();

// The engine for a bootloader that announces itself: the download begins at its 0x00.
std::unique_ptr<DownloadEngine> MakeStk500Engine();

// For a synchronisation that was made actively (the bootloader was asked, and has answered a
// GET_SYNC): prepares the engine as StartSTK500 does, sends the first command after the
// synchronisation and returns the state that awaits its answer. Such a bootloader starts the
// application once it has answered the leave command, so that answer ends the download.
StatePtrProxy Stk500ContinueAfterSync();

// What the protocol has to say to the engine that runs it, after each byte or timer: the
// report (taken once), where it stands, and its own timer.
EngineReport Stk500TakeReport();
EnginePhase Stk500Phase();
bool Stk500HoldsLine(StatePtr state);
uint32_t Stk500BytesConfirmed();
uint32_t Stk500BytesWritten();
// How long the bootloader that answered takes to start the application after the leave command
// (for an actively synchronised one, which does not announce its restart).
uint32_t Stk500ApplicationStartMs();
bool Stk500EndingByteIsTerminals();
int64_t Stk500TimerLeftMs();
StatePtrProxy Stk500TimerExpired(StatePtr state);

// What the engine waits for at this moment, for a message when it waits too long.
const char* Stk500Awaiting();
