// Everything the command line asks for, in one record. main fills it before any other thread
// exists; every other module only reads it. The log's two switches (-v and -d) are the log's
// own (Log.h) and are set from here as well.
#pragma once

#include <cstdint>

struct Options
{
    const char* portStr = "com1";  // -p: the serial device ("/dev/" is put in front of a name)
    const char* baudStr = nullptr; // -b: the rate text; null for the default
    bool megaLoad = false;         // -m: the MegaLoad 2.3 protocol
    bool dongle = false;           // --dongle: the keys r, w and c drive the I2C dongle

    // Opt-in behaviour beyond the terminal's; without any of these a run is the plain one.
    bool resetLine = false;         // --reset: pulse the reset line, synchronise actively
    bool exitAfterDownload = false; // --exit: the download's result ends the run
    bool watchFile = false;         // --watch: download again whenever the file changes
    uint32_t waitMs = 10000;        // --wait: how long the bootloader may take to answer
    uint32_t stallMs = 3000;        // --stall: silence allowed once the download runs
    bool stk500v2 = false;          // --stk500v2: the STK500v2 protocol (a Mega's bootloader)
    bool reconnect = false;         // --reconnect: wait for a lost port to come back
    bool timestamps = false;        // --timestamps: each line of target text gets the time
    const char* logPath = nullptr;  // --log: the target's text also goes to this file
    bool skipSame = false;          // --skip-same: pages the chip already holds are not written
    const char* readPath = nullptr; // --read: save the flash to this file instead of writing
    bool readAll = false;           // --read-all: with --read, the bootloader's section too
    bool listPorts = false;         // --list-ports: list the serial ports, then end

    // True when the protocol was chosen on the command line, so that --reset without -b need
    // not search for it.
    bool protocolGiven() const { return megaLoad || stk500v2; }
    // Runs that end by themselves or start by themselves: a file that holds nothing is refused
    // before the port is opened, and a summary follows each download.
    bool scripted() const { return resetLine || exitAfterDownload || watchFile; }
};

extern Options gOptions;

// Parses the options into gOptions (and the log's switches) and names the program file, if any,
// in gDownloadFileName. Returns -1 when the run may go on, otherwise the exit status: the usage
// text was asked for, or an option or a combination of them was refused with its message.
int ParseCommandLine(int argc, char** argv);
