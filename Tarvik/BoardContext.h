// What the engines, the page layer and the reset strategies use of the board they run on: its
// options, its port and line, its terminal and log, what the run knows of its chip, and the
// program. The board (Board.h) owns all of it; nothing here is shared with another board.
#pragma once

struct FileInfo;
struct Options;
class BoardLog;
class ChipMemory;
class LineSend;
class SerialPort;
class Terminal;

struct BoardContext
{
    const Options& options;
    SerialPort& port;
    LineSend& line;
    Terminal& terminal;
    BoardLog& log;
    ChipMemory& memory; // what the run's verified downloads have shown the chip holds
    // The program, as loaded (replaced between downloads under --watch); null without one.
    const FileInfo* image = nullptr;
};
