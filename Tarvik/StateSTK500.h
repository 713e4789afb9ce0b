// The STK500 download engine.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Prepares the engine; its first state, or StateLog when there is nothing to download.
// The engine then waits for the bootloader to announce itself with a 0x00.
StatePtrProxy StartSTK500();

// The same for a bootloader that never announces itself (stock bootloaders, which answer
// for a moment after a reset and otherwise start the application): the engine asks for
// synchronisation at a short interval until the bootloader answers, for as long as the run's
// wait allows, and once the target has been told to leave programming mode it counts the
// target as started.
StatePtrProxy StartSTK500Sync();

// What the engine waits for at this moment, for a message when it waits too long.
const char* Stk500Awaiting();
