// Everything the command line asks for, in one value. main reads it once, before any other
// thread exists, and hands it to each board; nothing changes it afterwards. The log's two
// switches (-v and -d) are the log's own (Log.h) and are set from here as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProtocolRow;

struct Options
{
    const char* portStr = "com1";  // -p: the serial device ("/dev/" is put in front of a name)
    const char* baudStr = nullptr; // -b: the rate text; null for the default
    // The protocol chosen (-m, --stk500v2 ...); null for the default (STK500, also with -s).
    const ProtocolRow* protocol = nullptr;
    // A second, different protocol asked for: the run is refused.
    const ProtocolRow* otherProtocol = nullptr;
    // -s: STK500 asked for; it never overrides -m, and needs no search for the protocol.
    bool stk500Given = false;
    bool dongle = false;               // --dongle: the keys r, w and c drive the I2C dongle
    const char* programPath = nullptr; // the program file named, if any

    // Opt-in behaviour beyond the terminal's; without any of these a run is the plain one.
    bool resetLine = false;         // --reset: pulse the reset line, synchronise actively
    bool exitAfterDownload = false; // --exit: the download's result ends the run
    bool watchFile = false;         // --watch: download again whenever the file changes
    uint32_t waitMs = 10000;        // --wait: how long the bootloader may take to answer
    bool waitGiven = false;         // ... and whether --wait gave it, or it is the default
    uint32_t stallMs = 3000;        // --stall: silence allowed once the download runs
    bool reconnect = false;         // --reconnect: wait for a lost port to come back
    bool timestamps = false;        // --timestamps: each line of target text gets the time
    const char* logPath = nullptr;  // --log: the target's text also goes to this file
    bool skipSame = false;          // --skip-same: pages the chip already holds are not written
    const char* readPath = nullptr; // --read: save the flash to this file instead of writing
    bool readAll = false;           // --read-all: with --read, the bootloader's section too
    bool listPorts = false;         // --list-ports: list the serial ports, then end
    bool erase = false;             // --erase: the pages the file leaves out are erased
    bool noMemory = false;          // --no-memory: the search neither reads nor keeps its answer
    uint32_t terminalBaud = 0;      // --terminal-baud=RATE: the terminal's own rate; 0: none
    bool terminalBaudAuto = false;  // --terminal-baud=auto: found from what the target sends
    bool text = false;              // --text: the target's output is text only, no framing
    // --ports: the boards of the run, "all" or names separated by commas; null for the one of -p.
    const char* portsList = nullptr;
    bool json = false; // --json: results as JSON Lines on standard output, the rest on stderr
    const char* eepromPath = nullptr;     // --eeprom: write this file's bytes into the EEPROM
    const char* readEepromPath = nullptr; // --read-eeprom: save the EEPROM to this file
    bool forceEeprom = false; // --force-eeprom: EEPROM on a bootloader not known to move it
    bool info = false;        // --info: show what the board is and can do, then end
    // --force: a file that a check refuses as no program for the bootloader (one without a
    // vector table for a vector bootloader) is written as it is.
    bool force = false;

    // The protocol of the run: the one chosen, or the default.
    const ProtocolRow& Protocol() const;
    // True when the protocol was chosen on the command line, so that a search for the rate
    // tries only that one.
    bool protocolGiven() const { return protocol != nullptr || stk500Given; }
    // The run asks for its bootloader (--reset, or a protocol whose bootloaders never announce
    // themselves), and it resets the board as each download begins.
    bool asks() const;
    bool resets() const;
    // A long option beyond the terminal's was given: the run is not the plain one.
    bool extended = false;

    // Runs that end by themselves or start by themselves: a file that holds nothing is refused
    // before the port is opened, and a summary follows each download.
    bool scripted() const { return resetLine || exitAfterDownload || watchFile; }
    // The run downloads a program or reads the flash (one job per run), or moves the EEPROM, or
    // asks what the board is (--info); without any of these, a bootloader's announcement is
    // only shown.
    bool HasAJob() const
    {
        return programPath != nullptr || readPath != nullptr || eepromPath != nullptr ||
               readEepromPath != nullptr || info;
    }
    // Many boards in one run (--ports).
    bool ManyBoards() const { return portsList != nullptr; }
};

// Parses the options into *options (and the log's switches), the program file, if any, among
// them. Returns -1 when the run may go on, otherwise the exit status: the usage text was asked
// for, or an option or a combination of them was refused with its message.
int ParseCommandLine(int argc, char** argv, Options* options);

// The long options the command line takes, without their dashes, in the parser's order.
std::vector<std::string> LongOptionNames();
