// What the engines, the page layer and the reset strategies use of the board they run on: its
// options, its port and line, its terminal and log, what the run knows of its chip, and the
// program. The board (Board.h) owns all of it; nothing here is shared with another board.
#pragma once

#include <cstdint>
#include <string>

#include "BoardInfo.h"

struct FileInfo;
struct Options;
struct ProtocolRow;
class BoardLog;
class ChipMemory;
class LineSend;
class SerialPort;
class Terminal;

// What the board's downloads have found out, for its results. Written by its reader thread.
struct BoardFindings
{
    std::string chip;                      // the chip that answered ("ATMega328P"); empty before
    std::string bootloader;                // its bootloader, where it is one known here
    const ProtocolRow* protocol = nullptr; // the protocol that answered
    uint32_t rate = 0;                     // at the rate
    BoardInfo info;                        // --info: what the board is and can do
};

struct BoardContext
{
    const Options& options;
    SerialPort& port;
    LineSend& line;
    Terminal& terminal;
    BoardLog& log;
    ChipMemory& memory; // what the run's verified downloads have shown the chip holds
    BoardFindings& findings;
    // The program, as loaded (replaced between downloads under --watch); null without one.
    const FileInfo* image = nullptr;
    // The bytes for the EEPROM (--eeprom), as loaded; null without them.
    const FileInfo* eepromImage = nullptr;
};
