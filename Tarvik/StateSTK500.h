// The STK500 download engine: the protocol of the bootloaders that speak STK500 (optiboot,
// ATmegaBOOT and the like), fed one received byte at a time. It identifies the device by its
// signature and moves the pages the page layer (PageTransfer.h) asks for; the layer writes the
// image page by page, reads every page back and has the engine leave programming mode.
#pragma once

#include <memory>

#include "Engine.h"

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
    // Steps of the opt-in passes, after the fixed ones: a page read before it is written (to
    // see whether the chip holds it already, or to keep the chip's bytes in its holes), and the
    // reads of --read.
    LOAD_COMPARE_ADDR_RSP = 15,
    COMPARE_PAGE_RSP = 16,
    LOAD_BACKUP_ADDR_RSP = 17,
    BACKUP_READ_RSP = 18,
    // Builds of one version told apart by their size: the flash read where a build's start
    // would be.
    LOAD_START_ADDR_RSP = 19,
    START_READ_RSP = 20,
};

// Where the engine stands in the framing of a response: INSYNC, data bytes, OK.
enum PacketState_t
{
    ePacketLogging = 0,
    WaitingForINSYNC = 1,
    CollectingPacketData = 2,
    WaitingForOK = 3,
};

// The engine. Without setup.ask it waits for a bootloader that announces itself: the download
// begins at its 0x00.
//
// With setup.ask (--reset) it resets the board, asks for synchronisation until the bootloader
// answers (for as long as the window allows), confirms it, and then downloads. The board is
// reset as each download begins: by its modem lines, or by opening a port without them again;
// at the start of a run the open of the port has just reset such a board, so only the modem
// lines are pulsed then (unless the window says otherwise). Such a bootloader starts the
// application once it has answered the leave command, so that answer ends the download; the
// load address and the page command after it go out together, and reads take 256 bytes.
std::unique_ptr<DownloadEngine> MakeStk500Engine(const EngineSetup& setup = EngineSetup());
