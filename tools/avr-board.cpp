// avr-board: a simulated AVR board (ATmega168, ATmega328P, ATmega8, ATmega2560, ATmega1280,
// ATmega644P or ATmega1284P at 16 MHz) that runs a stock or a published bootloader under simavr,
// with its UART bridged to a pseudo-terminal. By default it is as strict as the chip: bytes the
// host sends while the chip cannot take them are lost, the chip waits out its start-up time
// after every reset, a line rate that does not match the firmware's garbles the bytes, the
// bootloader cannot rewrite itself, and the chip resets to where its fuses say.
//
// Usage:
//   avr-board [--mcu atmega168|atmega328p|atmega8|atmega2560|atmega1280|atmega644p|atmega1284p]
//             [--bootloader optiboot|atmegaboot|stk500v2|urboot|FILE.hex]
//             [--boot-reset|--no-boot-reset] [--link PATH]
//             [--load-flash FILE.bin] [--dump-flash FILE.bin]
//             [--load-eeprom FILE.bin] [--dump-eeprom FILE.bin] [--wait-open] [--reset-on-open]
//             [--no-announce] [--deep-receiver] [--unlock-boot] [--unplug-ms MS]
//             [--latency MS] [--verbose]
//
//   --mcu            the chip (default atmega168).
//   --bootloader     the bootloader, one of those built in or an Intel HEX image; the
//                    application flash is everything below its lowest address. An image that
//                    does not fit in the flash is refused. A file named like a built-in one is
//                    given with a directory (./optiboot). The default is the chip's own:
//                    optiboot, but stk500v2 on the ATmega2560, atmegaboot on the ATmega1280 and
//                    urboot on the ATmega644P and ATmega1284P.
//                      optiboot    optiboot 4.4, built alongside this program for the ATmega168
//                                  and the ATmega328P (the Uno's), as shipped for the ATmega8:
//                                  115200 baud, 512-byte boot section.
//                      atmegaboot  the older bootloader as shipped, with a 2 KiB boot section:
//                                  the Diecimila's on the ATmega168 (19200 baud, from 0x3800)
//                                  and the ATmega328P's (57600 baud, from 0x7800); the Mega's on
//                                  the ATmega1280 (57600 baud, 4 KiB from 0x1f000). None for
//                                  the ATmega8.
//                      stk500v2    the Mega 2560's STK500 version 2 bootloader as shipped
//                                  (115200 baud, 8 KiB from 0x3e000), ATmega2560 only.
//                      urboot      the published urboot vector bootloader (tools/urboot/MCU.hex,
//                                  115200 baud, 384 bytes on the ATmega328P, 512 on the
//                                  ATmega644P, ATmega1284P and ATmega2560). The other published
//                                  images in tools/urboot (a smaller build without EEPROM, a
//                                  hardware-boot build, optiboot 8.3 and its "bigboot" with
//                                  EEPROM) are given as files.
//   --boot-reset     BOOTRST programmed: the chip resets into the boot section (the smallest the
//                    fuses offer that holds the bootloader). The default for every bootloader
//                    but a vector bootloader: an image whose top six bytes are a urboot table
//                    (version 7.5 or later, its page count where the image starts) with
//                    capability bits 3:2 not both zero.
//   --no-boot-reset  BOOTRST unprogrammed, the default for a vector bootloader, as one is
//                    installed: the chip resets to address 0, and the boot section is not locked
//                    (the bootloader protects itself). Only a reset vector that points at the
//                    bootloader brings the chip there: an application whose own reset vector
//                    was not patched runs from reset, and the bootloader is never reached
//                    again. On erased flash the CPU runs through the 0xFFFF words (simavr, as
//                    the chip, takes them for SBRS r31,7) up to the bootloader.
//   --link           also make PATH a symbolic link to the line's pty (a stale link is replaced,
//                    anything else at PATH is refused); removed again on exit.
//   --load-flash     preload the application flash from a binary file (from address 0).
//   --dump-flash     on exit, write the application flash (0 up to the bootloader) to this file.
//   --load-eeprom    preload the EEPROM from a binary file (from address 0; the rest is erased,
//                    0xFF). The EEPROM keeps its contents through resets and unplugging.
//   --dump-eeprom    on exit, write the whole EEPROM (the chip's size) to this file.
//   --wait-open      power the chip on only once the first client has opened the line, so that
//                    the bootloader's window starts when the host is there; without it the chip
//                    is powered on at once.
//   --reset-on-open  reset the chip every time a client opens the line, as the auto-reset
//                    circuit of an Arduino-class board does when the host opens its port (a pty
//                    has no modem lines: the open itself is the signal). A client that closes
//                    the line and opens it again resets the chip again.
//   --no-announce    send nothing at a reset, as the stock bootloaders do; without it every reset
//                    is announced with a 0x00 byte (see below).
//   --deep-receiver  the forgiving receiver of earlier versions: bytes from the host wait for
//                    the chip to take them (one at a time, into an empty receive buffer), also
//                    while its receiver is off, and none is ever lost.
//   --unlock-boot    let the firmware erase and write the boot section (lock bits cleared).
//   --unplug-ms      how long SIGUSR2 keeps the board unplugged (default 1000).
//   --latency        the USB adapter's latency in milliseconds (fractions allowed, default 0):
//                    every byte reaches the chip's pin that much later than the host wrote it,
//                    and the host that much later than the chip sent it.
//   --verbose        trace resets, clients, UART settings, line rates, lost bytes, flash writes,
//                    fuse reads and simavr's messages on stderr.
//
// Interface for tests and scripts:
//   - Ready: once the pty exists (and the link, if asked), the board prints the pty's slave
//     path and a newline on stdout, then closes stdout: nothing else ever goes there. The chip is
//     powered on right after that line (or, with --wait-open, once a client opens the line).
//   - Unless --no-announce, every reset of the chip (power-on, an open with --reset-on-open,
//     SIGUSR1, the watchdog) is announced with one 0x00 byte on the line as the bootloader
//     starts, once the chip is past its start-up time.
//   - --wait-open powers the chip on once the first client has set the line up (two seconds
//     at most), as a host's flushing set-up would discard what arrived before it.
//   - --reset-on-open resets the chip as soon as the open is seen (a moment after it), or,
//     with the announcement, once the client has set the line up as above; a client that opens
//     the line again before the board saw it close is reset at once. What the chip sent before
//     the open is dropped, and so is what a client left unread when it closed the line. While
//     nobody has the line open the chip's output goes nowhere.
//   - Reset flags: MCUSR keeps its flags through every reset until the firmware clears them, as
//     on the chip; a power-on leaves PORF alone, an open with --reset-on-open and SIGUSR1 add
//     EXTRF, the watchdog WDRF. Powered on by itself (at start without --wait-open, or plugged
//     in again) a stock board says PORF, and optiboot and urboot then start the application at
//     once: only an external reset brings their bootloader.
//   - optiboot: after an external reset (an open, SIGUSR1) it waits for a host (about 1.4 s: its
//     LED flashes for 375 ms, then its 1 s watchdog); after a watchdog reset (as follows the
//     leave-programming-mode command, or a command it does not understand) it starts the
//     application at once. Version 4.4 takes no memory type: an EEPROM page write goes into the
//     flash at the page's address, and an EEPROM read reads the flash. optiboot 8.3 without
//     EEPROM answers an EEPROM page write with STK_INSYNC alone and waits for its watchdog,
//     which resets the chip into the application; "bigboot" writes and reads the EEPROM.
//   - atmegaboot: after any reset it flashes its LED for 200 ms, then starts the application
//     once about 1.1 s pass without a byte from the host; leaving programming mode does not
//     reset the chip, that time-out then starts the application. It also starts it at the
//     fifth command it cannot make sense of since the reset.
//   - stk500v2: after an external reset it waits for a host, and starts the application after
//     a watchdog reset. Three '!' in a row start its monitor, as on a real Mega.
//   - urboot: after an external reset it waits for a host (its 1 s watchdog, restarted by every
//     byte); after any other reset it starts the application through its vector at once.
//   - The receiver: bytes from the host arrive one frame time apart at the host's rate (plus
//     --latency). The chip's receive buffer holds two bytes and its shift register a third; a
//     byte that comes while all three are taken is lost (a data overrun), and so is a byte that
//     comes while the receiver is off (during a reset and its start-up time, until the firmware
//     enables it). At exit the board prints on stderr how many bytes from the host were lost
//     and why, e.g. "avr-board: 3 bytes from the host were lost (receiver full: 2, receiver
//     off: 1)". What the chip has not taken when it resets is dropped, as a real chip's receiver
//     loses it.
//   - Start-up: after every reset (external, power-on, watchdog) the chip stays in reset for the
//     time-out its stock fuses select (crystal oscillator, slowly rising power: 16K CK + 14 CK
//     + 65 ms, 66 ms at 16 MHz), with its receiver off.
//   - Line rate: the host's rate is read from the pty's settings. If it differs from the rate
//     the firmware set (UBRR, U2X) by more than 4.5 %, the receivers of both sides sample the
//     line at their own bit times: each byte becomes some other byte, and there may be more or
//     fewer of them (a chip at twice the host's rate makes about two of every byte).
//   - Lock bits: as shipped, a page erase or page write aimed at the boot section does
//     nothing; --unlock-boot allows it (so does --no-boot-reset, see above).
//   - Fuses and lock bits as the firmware reads them (an LPM with BLBSET and SPMEN set, which
//     simavr does not model: the board supplies the byte): the stock boards' values, with the
//     unused bits read as ones and BOOTSZ and BOOTRST as above. Low, high, extended: ATmega168
//     0xFF 0xDD 0xFC (0xF8 with atmegaboot); ATmega328P 0xFF 0xDE 0xFD (high 0xDA with
//     atmegaboot, 0xDF with urboot's vector build); ATmega8 0xBF 0xCC; ATmega2560 0xFF 0xD8 0xFD
//     (high 0xDF with urboot); ATmega1280 0xFF 0xDA 0xF5; ATmega644P and ATmega1284P 0xF7 0xDF
//     0xFD with urboot. The lock byte reads 0xCF (0x0F as written), or 0xFF unlocked.
//   - A flash read (LPM, ELPM) at an address past the end of the flash reads from its start, as
//     the chip decodes no higher address bits (simavr would read past its own buffer).
//   - EEPROM: simavr's model, of the chip's size, erased at start. A byte write keeps EEPE set
//     for the chip's 3.3 ms (8.5 ms on the ATmega8) and meanwhile the EEPROM neither writes nor
//     reads; the bootloaders poll EEPE, so a page takes the chip's time. EEARH keeps only the
//     address bits the EEPROM has.
//   - SIGUSR1: press the reset button.
//   - SIGUSR2: pull the USB cable out for --unplug-ms: the pty goes away (the host's open line
//     fails), and so does the link; then the board is plugged in under a new pty, the link is
//     made again pointing at it, and the chip powers on as at start (with --wait-open, at the
//     first open). Nothing is printed on stdout.
//   - SIGTERM / SIGINT: stop, write the --dump-flash and --dump-eeprom files, remove the link,
//     exit with status 0. Status 1 means a setup failure (bad option, unreadable image, pty or
//     file error).
//   - Autobaud bootloaders (urboot's a builds) cannot find a rate here: simavr's UART hands
//     whole bytes to the firmware and no start bit on the RX pin for them to time.
//
// The simulation is paced to the wall clock, and a flash page erase or write keeps the flash busy
// for 4 ms (the CPU halts meanwhile if it aims at the section the bootloader runs from), so the
// bootloader sees the timings of a real chip on a real line.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "BoardImage.h"
#include "HostLineRate.h"
#include "SerialWire.h"

extern "C"
{
#include "avr_eeprom.h"
#include "avr_flash.h"
#include "avr_uart.h"
#include "sim_avr.h"
#include "sim_interrupts.h"
#include "sim_io.h"
#include "sim_irq.h"
}

#ifndef AVR_BOARD_OPTIBOOT_ATMEGA168
#define AVR_BOARD_OPTIBOOT_ATMEGA168 ""
#endif
#ifndef AVR_BOARD_OPTIBOOT_ATMEGA328P
#define AVR_BOARD_OPTIBOOT_ATMEGA328P ""
#endif
#ifndef AVR_BOARD_OPTIBOOT_ATMEGA8
#define AVR_BOARD_OPTIBOOT_ATMEGA8 ""
#endif
#ifndef AVR_BOARD_ATMEGABOOT_ATMEGA168
#define AVR_BOARD_ATMEGABOOT_ATMEGA168 ""
#endif
#ifndef AVR_BOARD_ATMEGABOOT_ATMEGA328P
#define AVR_BOARD_ATMEGABOOT_ATMEGA328P ""
#endif
#ifndef AVR_BOARD_ATMEGABOOT_ATMEGA1280
#define AVR_BOARD_ATMEGABOOT_ATMEGA1280 ""
#endif
#ifndef AVR_BOARD_STK500V2_ATMEGA2560
#define AVR_BOARD_STK500V2_ATMEGA2560 ""
#endif
#ifndef AVR_BOARD_URBOOT_DIR
#define AVR_BOARD_URBOOT_DIR "urboot"
#endif

namespace
{

const uint32_t kCpuFrequency = 16000000;
const uint64_t kSliceCycles = kCpuFrequency / 10000;   // 100 us of chip time per slice
const uint64_t kFlashBusyCycles = kCpuFrequency / 250; // 4 ms per page erase or page write
// The stock low fuses (0xFF; 0xBF on the ATmega8, 0xF7 on the ATmega644P and ATmega1284P)
// select a crystal oscillator with the slowly rising power start-up: 16K CK for the
// oscillator, then 14 CK + 65 ms before the chip runs.
const uint64_t kStartUpCycles = 16 * 1024 + 14 + kCpuFrequency / 1000 * 65;
const int64_t kMaxLagNs = 50 * 1000 * 1000; // beyond this, give up catching up
const size_t kHostQueueLimit = 4096;        // bytes read ahead from the host
const size_t kLineQueueLimit = 64 * 1024;   // bytes waiting for the host to read
const size_t kReceiveBuffer = 2;            // the chip's receive FIFO
const size_t kDeepReceiveBuffer = 64;       // simavr's, for --deep-receiver
// The largest rate error an 8-bit frame survives (the datasheets' "max total error").
const double kRateTolerance = 0.045;

// Registers the board watches, as data-space addresses; the same on all the chips.
const avr_io_addr_t kMcusr = 0x54; // MCUCSR on the ATmega8
const uint8_t kPorf = 0x01;
const uint8_t kExtrf = 0x02;
const avr_io_addr_t kSpmcsr = 0x57;     // SPMCR on the ATmega8
const uint8_t kSpmOperationBits = 0x07; // PGWRT | PGERS | SPMEN, cleared once an operation ends
// BLBSET | SPMEN: an LPM within three cycles reads a fuse or the lock byte instead of the flash.
const uint8_t kReadFuseBits = 0x09;
// The lock byte as the firmware reads it (the unused bits 7:6 read as ones): as shipped, BLB1
// programmed (0x0F as avrdude writes it), so that nothing writes the boot section.
const uint8_t kLockedBoot = 0xcf;
const uint8_t kUnlocked = 0xff;
const uint8_t kUcsrcDefault = 0x06; // 8 data bits, no parity, 1 stop bit
const uint8_t kUrsel = 0x80;

struct ChipModel
{
    const char* name;
    // Low, high and extended, as the firmware reads them (the unused bits read as ones), with
    // BOOTRST programmed; the ATmega8 has no extended fuse byte.
    uint8_t fuses[3];
    int bootFuse;          // the one of them with BOOTSZ1:0 (bits 2:1) and BOOTRST (bit 0)
    uint32_t smallestBoot; // the boot section's size in bytes for BOOTSZ = 11
    uint32_t nrwwStart;    // the section the CPU cannot run from while the flash is busy
    const char* defaultBootloader;
    const char* optiboot; // the built-in bootloaders, "" where there is none
    const char* atmegaboot;
    const char* stk500v2;
    bool urboot; // a urboot image for it is in AVR_BOARD_URBOOT_DIR, named after the chip
    // How long an EEPROM byte takes to write, with EEPE set meanwhile: the datasheets' 26368
    // cycles of the calibrated 8 MHz oscillator that times it (8448 of 1 MHz on the ATmega8),
    // whatever the CPU's clock.
    unsigned eepromWriteUs;
};

const ChipModel kChips[] = {
    {"atmega168",
     {0xff, 0xdd, 0xfc},
     2,
     256,
     0x3800,
     "optiboot",
     AVR_BOARD_OPTIBOOT_ATMEGA168,
     AVR_BOARD_ATMEGABOOT_ATMEGA168,
     "",
     false,
     3300},
    {"atmega328p",
     {0xff, 0xde, 0xfd},
     1,
     512,
     0x7000,
     "optiboot",
     AVR_BOARD_OPTIBOOT_ATMEGA328P,
     AVR_BOARD_ATMEGABOOT_ATMEGA328P,
     "",
     true,
     3300},
    {"atmega8",
     {0xbf, 0xcc, 0xff},
     1,
     256,
     0x1800,
     "optiboot",
     AVR_BOARD_OPTIBOOT_ATMEGA8,
     "",
     "",
     false,
     8500},
    {"atmega2560",
     {0xff, 0xd8, 0xfd},
     1,
     1024,
     0x3e000,
     "stk500v2",
     "",
     "",
     AVR_BOARD_STK500V2_ATMEGA2560,
     true,
     3300},
    {"atmega1280",
     {0xff, 0xda, 0xf5},
     1,
     1024,
     0x1e000,
     "atmegaboot",
     "",
     AVR_BOARD_ATMEGABOOT_ATMEGA1280,
     "",
     false,
     3300},
    // No Arduino board of their own: the fuses are the usual ones of the boards built on them
    // (external crystal, JTAG off, brown-out at 2.7 V).
    {"atmega644p", {0xf7, 0xde, 0xfd}, 1, 1024, 0xe000, "urboot", "", "", "", true, 3300},
    {"atmega1284p", {0xf7, 0xde, 0xfd}, 1, 1024, 0x1e000, "urboot", "", "", "", true, 3300},
};

struct Options
{
    const ChipModel* chip = &kChips[0];
    std::string bootloader;
    std::string link;
    std::string loadFlash;
    std::string dumpFlash;
    std::string loadEeprom;
    std::string dumpEeprom;
    int bootReset = -1;      // BOOTRST: 1 programmed, 0 not, -1 as the bootloader needs it
    std::string urbootImage; // the built-in urboot image's path, once resolved
    bool waitOpen = false;
    bool resetOnOpen = false;
    int unplugMs = 1000;
};

// Everything the simulation loop shares with simavr's callbacks, which get no context of ours.
avr_t* gAvr = nullptr;
avr_uart_t* gUart = nullptr;
avr_flash_t* gFlash = nullptr;
int (*gFlashIoctl)(avr_io_t*, uint32_t, void*) = nullptr;
avr_io_t gResetWatch;
uint32_t gAppFlashSize = 0;
uint32_t gBootStart = 0;
uint32_t gNrwwStart = 0;
avr_eeprom_t* gEeprom = nullptr;
avr_io_write_t gEecrWrite = nullptr; // simavr's own handler of EECR
void* gEecrParam = nullptr;
uint64_t gEepromBusyCycles = 0;
bool gEepromBusy = false;
uint64_t gEepromBusyUntil = 0;
// The reset flags in MCUSR, which the chip keeps through every reset but a power-on until the
// firmware clears them; simavr clears all its registers at a reset.
uint8_t gResetFlags = 0;
bool gVerbose = false;
bool gAnnounce = true;
bool gDeepReceiver = false;
bool gUnlockBoot = false;
int64_t gLatencyNs = 0;

struct HostByte
{
    uint8_t value;
    uint64_t ready; // when it reaches the chip's pin, in chip cycles
};
struct LineByte
{
    uint8_t value;
    int64_t due; // when the host gets it, wall clock
};
std::deque<HostByte> gToChip;   // from the host, not yet on the wire
std::deque<LineByte> gFromChip; // for the host, not yet written to the pty
SerialWire gHostWire;           // the host's transmitter to the chip's receiver
SerialWire gChipWire;           // the chip's transmitter to the host's receiver

// The chip's receiver: the receive buffer the firmware reads through UDR, and the shift register
// where a complete byte waits while the buffer is full.
struct ReceivedByte
{
    uint8_t value;
    bool framingError;
    bool overrun; // frames were lost between the byte read before and this one
};
std::deque<ReceivedByte> gReceiveBuffer;
bool gShiftFull = false;
ReceivedByte gShift;
unsigned gLostFull = 0;
unsigned gLostOff = 0;

// The host's side of the line, as its settings of the pty say.
unsigned gHostBaud = 0;
FrameFormat gHostFormat;
int64_t gHostSettingsReadNs = 0;
bool gRatesMatch = true;

// The firmware's UART settings as the line needs them, read again whenever it writes them.
double gChipBitCycles = 16;
FrameFormat gChipFormat;
// StepLine() has work to do at gLineWake at the earliest, unless something changed meanwhile.
bool gLineDirty = true;
double gLineWake = 0;

uint64_t gChipCycles = 0;     // chip time since power-on, monotonic across resets
uint64_t gLastAvrCycle = 0;   // simavr's own counter at the last look
uint64_t gHoldUntil = 0;      // the chip is held in reset until then
uint64_t gCpuHaltedUntil = 0; // the CPU is halted for a page write until then
bool gResetSeen = false;
bool gAnnouncePending = false; // the 0x00 goes out once the chip runs again
bool gFlashStallPending = false;
bool gFlashBusy = false;
uint64_t gFlashBusyUntil = 0;
// The wall clock at chip time gCycleBase: how the chip is paced.
int64_t gWallBase = 0;
uint64_t gCycleBase = 0;

// The ATmega8 keeps UBRRH and UCSRC at one address, told apart by URSEL; simavr does not, so the
// board keeps both values itself.
bool gSharedUbrrhUcsrc = false;
uint8_t gUbrrHigh = 0;
uint8_t gUcsrc = kUcsrcDefault;

volatile sig_atomic_t gStopRequested = 0;
volatile sig_atomic_t gResetRequested = 0;
volatile sig_atomic_t gUnplugRequested = 0;

int gMaster = -1;
int gSlave = -1; // the board's own hold on the line; never taken with --reset-on-open
std::string gSlavePath;
std::string gLinkPath;
bool gResetOnOpen = false;
// With --reset-on-open: the watch on the slave's opens, whether a client had the line at the
// last look, and whether its settings carry the board's mark.
int gLineWatch = -1;
bool gClientPresent = false;
bool gSettingsMarked = false;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...)
{
    if (!gVerbose)
        return;
    va_list args;
    va_start(args, format);
    fputs("avr-board: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
}

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("avr-board: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
}

void SimavrLogger(avr_t*, const int level, const char* format, va_list args)
{
    if (gVerbose || level <= LOG_ERROR)
        vfprintf(stderr, format, args);
}

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- chip time -----------------------------------------------------------------------------

// Chip time now, also inside simavr's callbacks, before the loop has accounted the cycles.
uint64_t NowCycles()
{
    uint64_t now = gAvr->cycle;
    return gChipCycles + (now >= gLastAvrCycle ? now - gLastAvrCycle : now);
}

void AccountCycles()
{
    // simavr restarts its counter on some resets; chip time only ever moves on.
    gChipCycles = NowCycles();
    gLastAvrCycle = gAvr->cycle;
}

int64_t WallAt(double cycles)
{
    return gWallBase +
           static_cast<int64_t>((cycles - static_cast<double>(gCycleBase)) * 1e9 / kCpuFrequency);
}

uint64_t CyclesAt(int64_t wallNs)
{
    double cycles = static_cast<double>(gCycleBase) +
                    static_cast<double>(wallNs - gWallBase) * kCpuFrequency / 1e9;
    return cycles > 0 ? static_cast<uint64_t>(cycles) : 0;
}

void RebaseClock()
{
    gWallBase = MonotonicNs();
    gCycleBase = gChipCycles;
}

// ---- UART timing -------------------------------------------------------------------------

uint8_t CurrentUcsrc()
{
    return gSharedUbrrhUcsrc ? gUcsrc : gAvr->data[gUart->r_ucsrc];
}

uint32_t UartDivisor()
{
    uint32_t high = gSharedUbrrhUcsrc ? gUbrrHigh : avr_regbit_get(gAvr, gUart->ubrrh);
    return avr_regbit_get(gAvr, gUart->ubrrl) | (high << 8);
}

double ReadChipBitCycles()
{
    return (UartDivisor() + 1.0) * (avr_regbit_get(gAvr, gUart->u2x) ? 8 : 16);
}

FrameFormat ReadChipFormat()
{
    static const int kDataBits[] = {5, 6, 7, 8, 8, 8, 8, 9};
    uint8_t ucsrc = CurrentUcsrc();
    int size = ((ucsrc >> 1) & 0x3) | (avr_regbit_get(gAvr, gUart->ucsz2) << 2);
    FrameFormat format;
    format.dataBits = std::min(kDataBits[size], 8); // the host has no 9-bit frames anyway
    format.parity = (ucsrc & 0x20) ? ((ucsrc & 0x10) ? 'O' : 'E') : 'N';
    format.stopBits = (ucsrc & 0x08) ? 2 : 1;
    return format;
}

uint64_t UartFrameCycles()
{
    return static_cast<uint64_t>(gChipBitCycles) * gChipFormat.bits();
}

// Within the tolerance each receiver takes the other's bytes as they were sent; beyond it,
// both sides sample the line at their own bit times. Looked at while bytes are on the line, as
// the firmware's settings mean nothing before it has set its UART up.
void CompareRates()
{
    if (!avr_regbit_get(gAvr, gUart->rxen) || UartDivisor() == 0)
        return;
    double chipBaud = kCpuFrequency / gChipBitCycles;
    const FrameFormat& chip = gChipFormat;
    // A rate the board cannot name (B0, the line hung up) carries nothing the chip could read.
    double error = gHostBaud ? gHostBaud / chipBaud - 1 : 0;
    bool match = gHostBaud != 0 && std::fabs(error) <= kRateTolerance &&
                 chip.dataBits == gHostFormat.dataBits && chip.parity == gHostFormat.parity;
    if (match == gRatesMatch)
        return;
    gRatesMatch = match;
    if (match)
        Trace("line rates agree again: host %u baud, chip %.0f baud\n", gHostBaud, chipBaud);
    else
        Trace("line rates disagree: host %u baud %d%c%d, chip %.0f baud %d%c%d (%+.1f %%): the "
              "bytes are garbled both ways\n",
              gHostBaud, gHostFormat.dataBits, gHostFormat.parity, gHostFormat.stopBits, chipBaud,
              chip.dataBits, chip.parity, chip.stopBits, error * 100);
}

// simavr derives the byte time itself when the divisor is written, but counts a parity bit in
// every frame and, on the ATmega8, reads UCSRC as the divisor's high byte; the board's own
// figure replaces it whenever the UART is configured.
void CorrectUartTiming()
{
    gChipBitCycles = ReadChipBitCycles();
    gChipFormat = ReadChipFormat();
    gLineDirty = true;
    uint64_t frameCycles = UartFrameCycles();
    if (frameCycles == gUart->cycles_per_byte)
        return;
    gUart->cycles_per_byte = frameCycles;
    Trace("UART divisor %u%s, %llu cycles per frame\n", UartDivisor(),
          avr_regbit_get(gAvr, gUart->u2x) ? " (double speed)" : "",
          (unsigned long long)gUart->cycles_per_byte);
}

void OnUartConfigWrite(avr_t* avr, avr_io_addr_t addr, uint8_t value, void* storeValue)
{
    if (storeValue)
        avr_core_watch_write(avr, addr, value);
    CorrectUartTiming();
}

void OnSharedUbrrhUcsrcWrite(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    avr_core_watch_write(avr, addr, value);
    if (value & kUrsel)
        gUcsrc = value;
    else
        gUbrrHigh = value & 0x0f;
    CorrectUartTiming();
}

// Chains the board's hook after simavr's own handler of the register, if it has one; otherwise
// the hook must store the value itself.
void WatchUartConfig(avr_io_addr_t addr)
{
    bool simavrHandlesIt = gAvr->io[AVR_DATA_TO_IO(addr)].w.c != nullptr;
    avr_register_io_write(gAvr, addr, OnUartConfigWrite,
                          simavrHandlesIt ? nullptr : reinterpret_cast<void*>(1));
}

void InstallUartTimingFix()
{
    gSharedUbrrhUcsrc = gUart->ubrrh.reg == gUart->r_ucsrc;
    WatchUartConfig(gUart->ubrrl.reg);
    WatchUartConfig(gUart->r_ucsra);
    WatchUartConfig(gUart->r_ucsrb);
    if (gSharedUbrrhUcsrc)
        avr_register_io_write(gAvr, gUart->r_ucsrc, OnSharedUbrrhUcsrcWrite, nullptr);
    else
        WatchUartConfig(gUart->r_ucsrc);
}

// ---- the chip's receiver -----------------------------------------------------------------

size_t ReceiveBufferSize()
{
    return gDeepReceiver ? kDeepReceiveBuffer : kReceiveBuffer;
}

// RXC, FE and DOR tell of the byte at the head of the receive buffer.
void ShowReceiverStatus()
{
    if (gReceiveBuffer.empty())
    {
        avr_clear_interrupt(gAvr, &gUart->rxc);
        avr_regbit_clear(gAvr, gUart->rxc.raised);
        avr_regbit_clear(gAvr, gUart->fe);
        avr_regbit_clear(gAvr, gUart->dor);
        return;
    }
    avr_raise_interrupt(gAvr, &gUart->rxc);
    avr_regbit_set(gAvr, gUart->rxc.raised);
    avr_regbit_setto(gAvr, gUart->fe, gReceiveBuffer.front().framingError);
    avr_regbit_setto(gAvr, gUart->dor, gReceiveBuffer.front().overrun);
}

void TakeFromWire(const WireByte& byte)
{
    ReceivedByte received = {byte.value, byte.framingError, false};
    if (gReceiveBuffer.size() < ReceiveBufferSize())
        gReceiveBuffer.push_back(received);
    else if (!gShiftFull)
    {
        gShift = received;
        gShiftFull = true;
    }
    else
    {
        // A data overrun: the byte in the shift register stays, this one is gone.
        gLostFull++;
        gShift.overrun = true;
        Trace("byte 0x%02x from the host lost: the receiver is full\n", byte.value);
        return;
    }
    ShowReceiverStatus();
}

void FlushReceiver()
{
    gReceiveBuffer.clear();
    gShiftFull = false;
    ShowReceiverStatus();
}

// Replaces simavr's UDR read: the firmware takes the head of the receive buffer, and the byte
// waiting in the shift register moves up.
uint8_t OnUdrRead(avr_t* avr, avr_io_addr_t addr, void*)
{
    uint8_t value = 0;
    if (!gReceiveBuffer.empty())
    {
        value = gReceiveBuffer.front().value;
        gReceiveBuffer.pop_front();
        if (gShiftFull)
        {
            gReceiveBuffer.push_back(gShift);
            gShiftFull = false;
        }
    }
    avr->data[addr] = value;
    ShowReceiverStatus();
    gLineDirty = true;
    return value;
}

// ---- the flash -----------------------------------------------------------------------------

uint32_t SpmAddress()
{
    uint32_t z = gAvr->data[30] | gAvr->data[31] << 8;
    if (gAvr->rampz)
        z |= static_cast<uint32_t>(gAvr->data[gAvr->rampz]) << 16;
    return z;
}

// A page write only clears bits: what was not erased before keeps its zeros, so a bootloader
// that writes a page it did not erase leaves it holding old and new bits together. simavr
// copies the page buffer over the flash instead.
int WritePage(avr_io_t* io, uint32_t ctl, void* param, uint32_t address)
{
    uint32_t page = address & ~static_cast<uint32_t>(gFlash->spm_pagesize - 1);
    if (page + gFlash->spm_pagesize > gAvr->flashend + 1)
        return gFlashIoctl(io, ctl, param);
    std::vector<uint8_t> before(gAvr->flash + page, gAvr->flash + page + gFlash->spm_pagesize);
    int result = gFlashIoctl(io, ctl, param);
    for (size_t i = 0; i < before.size(); i++)
        gAvr->flash[page + i] &= before[i];
    return result;
}

// Wraps simavr's SPM: the lock bits keep the boot section as it is, and a page erase or write
// keeps the flash busy for its 4 ms. Aimed at the section the CPU runs the bootloader from, it
// halts the CPU meanwhile; aimed below it, the CPU runs on and sees SPMEN (and RWWSB) set
// until the flash is done, as the bootloaders that receive the next page meanwhile expect.
int OnFlashIoctl(avr_io_t* io, uint32_t ctl, void* param)
{
    if (ctl != AVR_IOCTL_FLASH_SPM || !avr_regbit_get(gAvr, gFlash->selfprgen))
        return gFlashIoctl(io, ctl, param);
    bool erase = avr_regbit_get(gAvr, gFlash->pgers);
    bool write = avr_regbit_get(gAvr, gFlash->pgwrt);
    bool rwwEnable =
        (gFlash->flags & AVR_SELFPROG_HAVE_RWW) && avr_regbit_get(gAvr, gFlash->rwwsre);
    if (!erase && !write)
    {
        int result = gFlashIoctl(io, ctl, param);
        if (rwwEnable)
            avr_regbit_clear(gAvr, gFlash->rwwsb);
        return result;
    }
    const char* what = erase ? "erase" : "write";
    uint32_t address = SpmAddress();
    if (address >= gBootStart && !gUnlockBoot)
    {
        Trace("page %s at 0x%05x refused: the boot section is locked\n", what, address);
        gAvr->data[kSpmcsr] &= static_cast<uint8_t>(~kSpmOperationBits);
        return 0;
    }
    int result = write ? WritePage(io, ctl, param, address) : gFlashIoctl(io, ctl, param);
    Trace("page %s at 0x%05x\n", what, address);
    if (address >= gNrwwStart)
    {
        gAvr->data[kSpmcsr] &= static_cast<uint8_t>(~kSpmOperationBits);
        gFlashStallPending = true;
    }
    else
    {
        avr_regbit_set(gAvr, gFlash->selfprgen);
        if (gFlash->flags & AVR_SELFPROG_HAVE_RWW)
            avr_regbit_set(gAvr, gFlash->rwwsb);
        gFlashBusy = true;
        gFlashBusyUntil = NowCycles() + kFlashBusyCycles;
        gLineDirty = true;
    }
    return result;
}

// A page erase or write in the NRWW section halts the CPU. simavr's own timers see the time
// at once; the board's clock lives through it slice by slice, so that the line goes on and the
// receiver fills as it does on the chip.
void StallForFlash()
{
    gFlashStallPending = false;
    gAvr->cycle += kFlashBusyCycles;
    gLastAvrCycle = gAvr->cycle;
    gCpuHaltedUntil = gChipCycles + kFlashBusyCycles;
}

void EndFlashOperation()
{
    gFlashBusy = false;
    gAvr->data[kSpmcsr] &= static_cast<uint8_t>(~kSpmOperationBits);
}

bool InstallFlashWatch()
{
    for (avr_io_t* io = gAvr->io_port; io; io = io->next)
    {
        if (io->kind && strcmp(io->kind, "flash") == 0)
        {
            gFlash = reinterpret_cast<avr_flash_t*>(io);
            gFlashIoctl = io->ioctl;
            io->ioctl = OnFlashIoctl;
            return true;
        }
    }
    return false;
}

// ---- the EEPROM ----------------------------------------------------------------------------

uint8_t RegbitMask(const avr_regbit_t& bit)
{
    return static_cast<uint8_t>(bit.mask << bit.bit);
}

// simavr writes an EEPROM byte at once and clears EEPE with it. The chip keeps EEPE set until
// the byte is written, and meanwhile neither writes nor reads the EEPROM: the bootloaders poll
// EEPE before each byte, so they take the chip's time over a page.
void OnEecrWrite(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    uint8_t eepe = RegbitMask(gEeprom->eepe);
    if (gEepromBusy)
    {
        avr->data[addr] = static_cast<uint8_t>(
            (value & ~(RegbitMask(gEeprom->eempe) | RegbitMask(gEeprom->eere))) | eepe);
        return;
    }
    bool writes = avr_regbit_get(avr, gEeprom->eempe) && (value & eepe);
    gEecrWrite(avr, addr, value, gEecrParam);
    if (!writes)
        return;
    avr_regbit_set(avr, gEeprom->eepe);
    gEepromBusy = true;
    gEepromBusyUntil = NowCycles() + gEepromBusyCycles;
    gLineDirty = true;
}

// EEARH has only the bits the EEPROM's size needs; the others read as zero, and an address past
// the end wraps to its start without simavr's complaint at every byte.
void OnEearhWrite(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    avr->data[addr] = static_cast<uint8_t>(value & ((gEeprom->size - 1) >> 8));
}

void EndEepromWrite()
{
    gEepromBusy = false;
    avr_regbit_clear(gAvr, gEeprom->eepe);
}

bool InstallEepromWatch(const ChipModel& chip)
{
    for (avr_io_t* io = gAvr->io_port; io; io = io->next)
    {
        if (io->kind && strcmp(io->kind, "eeprom") == 0)
        {
            gEeprom = reinterpret_cast<avr_eeprom_t*>(io);
            avr_io_addr_t eecr = AVR_DATA_TO_IO(gEeprom->r_eecr);
            gEecrWrite = gAvr->io[eecr].w.c;
            gEecrParam = gAvr->io[eecr].w.param;
            gAvr->io[eecr].w.c = OnEecrWrite;
            if (gEeprom->r_eearh)
                avr_register_io_write(gAvr, gEeprom->r_eearh, OnEearhWrite, nullptr);
            gEepromBusyCycles =
                static_cast<uint64_t>(kCpuFrequency) / 1000 * chip.eepromWriteUs / 1000;
            return gEecrWrite != nullptr;
        }
    }
    return false;
}

// The rest of the EEPROM stays erased.
bool LoadEeprom(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!ReadBinaryFile(path, data))
    {
        Fail("cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (data.size() > gEeprom->size)
    {
        Fail("%s: %zu bytes do not fit in the %u bytes of EEPROM\n", path.c_str(), data.size(),
             static_cast<unsigned>(gEeprom->size));
        return false;
    }
    memcpy(gEeprom->eeprom, data.data(), data.size());
    return true;
}

bool DumpEeprom(const std::string& path)
{
    if (!WriteBinaryFile(path, gEeprom->eeprom, gEeprom->size))
    {
        Fail("cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// ---- the fuses -----------------------------------------------------------------------------

// What an LPM reads with BLBSET and SPMEN set: Z selects the byte.
uint8_t FuseByte(uint16_t z)
{
    switch (z)
    {
    case 0:
        return gAvr->fuse[0];
    case 1:
        return gAvr->lockbits;
    case 2:
        return gAvr->fuse[2];
    case 3:
        return gAvr->fuse[1];
    default:
        return 0xff;
    }
}

// An LPM or ELPM at the PC: the register it loads, whether it reads through RAMPZ:Z, and
// whether it moves Z on; destination -1 for any other instruction.
struct FlashRead
{
    int destination = -1;
    bool extended = false;
    bool postIncrement = false;
};

FlashRead DecodeFlashRead()
{
    uint16_t opcode = static_cast<uint16_t>(gAvr->flash[gAvr->pc] | gAvr->flash[gAvr->pc + 1] << 8);
    FlashRead read;
    if (opcode == 0x95c8 || opcode == 0x95d8)
    {
        read.destination = 0; // LPM, ELPM: into r0
        read.extended = opcode == 0x95d8;
    }
    else if ((opcode & 0xfe0c) == 0x9004)
    {
        read.destination = (opcode >> 4) & 0x1f; // LPM and ELPM Rd, Z and Rd, Z+
        read.extended = (opcode & 0x02) != 0;
        read.postIncrement = (opcode & 0x01) != 0;
    }
    return read;
}

void SetZ(uint32_t z, bool extended)
{
    gAvr->data[30] = static_cast<uint8_t>(z);
    gAvr->data[31] = static_cast<uint8_t>(z >> 8);
    if (extended)
        gAvr->data[gAvr->rampz] = static_cast<uint8_t>(z >> 16);
}

// Runs one instruction, as avr_run() does, but for what simavr's LPM gets wrong. It reads the
// flash whatever SPMCSR says, so a bootloader that reads its fuses or lock bits would get the
// reset vector's bytes: the board puts the byte the chip would read into the LPM's register.
// And it reads past the end of its flash buffer for an address beyond the flash, where the
// chip, which decodes no higher address bits, reads from the start again.
int RunInstruction()
{
    FlashRead read = DecodeFlashRead();
    if (read.destination < 0 || (read.extended && !gAvr->rampz))
        return avr_run(gAvr);
    uint32_t z = gAvr->data[30] | gAvr->data[31] << 8;
    if (read.extended)
        z |= static_cast<uint32_t>(gAvr->data[gAvr->rampz]) << 16;
    bool fuseRead = !read.extended && (gAvr->data[kSpmcsr] & kReadFuseBits) == kReadFuseBits;
    bool wraps = z > gAvr->flashend;
    if (!fuseRead && !wraps)
        return avr_run(gAvr);
    bool runs = gAvr->state == cpu_Running; // rather than waking up for an interrupt
    if (wraps)
        SetZ(z & gAvr->flashend, read.extended);
    int state = avr_run(gAvr);
    if (wraps)
        SetZ(runs && read.postIncrement ? z + 1 : z, read.extended);
    if (runs && fuseRead)
    {
        gAvr->data[read.destination] = FuseByte(static_cast<uint16_t>(z));
        gAvr->data[kSpmcsr] &= static_cast<uint8_t>(~kReadFuseBits);
        Trace("fuse read at Z=%u: 0x%02x\n", z, gAvr->data[read.destination]);
    }
    return state;
}

// ---- the chip ----------------------------------------------------------------------------

void OnUartOutput(avr_irq_t*, uint32_t value, void*)
{
    gChipWire.send(static_cast<uint8_t>(value), static_cast<double>(NowCycles()), gChipBitCycles,
                   gChipFormat);
    gLineDirty = true;
}

void QueueForHost(uint8_t value, int64_t due)
{
    if (gFromChip.size() >= kLineQueueLimit)
        gFromChip.pop_front(); // nobody reads the line: like a real one, it loses the oldest
    gFromChip.push_back({value, due});
}

// Called by simavr on every reset of the chip, whatever caused it. What the chip's receiver
// held is gone; with the deep receiver, so is what waited for it, as it was meant for the
// firmware that ran before and would throw the bootloader's command stream out of step.
void OnChipReset(avr_io_t*)
{
    Trace("reset\n");
    gAnnouncePending = gAnnounce;
    gReceiveBuffer.clear();
    gShiftFull = false;
    if (gDeepReceiver)
        gToChip.clear();
    gUbrrHigh = 0;
    gUcsrc = kUcsrcDefault;
    gFlashStallPending = false;
    gFlashBusy = false;
    gEepromBusy = false;
    gAvr->data[kMcusr] = gResetFlags; // simavr's watchdog adds WDRF after this
    gResetSeen = true;
    gLineDirty = true;
}

// The chip does not run for its start-up time-out after any reset. Its reset flags now say
// what caused it.
void HoldInReset()
{
    gResetSeen = false;
    gHoldUntil = gChipCycles + kStartUpCycles;
    gResetFlags = gAvr->data[kMcusr];
    CorrectUartTiming();
}

// A power-on clears the other reset flags; an external reset adds its own to them.
void ResetWithCause(uint8_t cause)
{
    avr_reset(gAvr);
    gAvr->data[kMcusr] = cause == kPorf ? kPorf : static_cast<uint8_t>(gAvr->data[kMcusr] | cause);
    AccountCycles();
    HoldInReset();
}

// Writing a zero clears a reset flag; a one leaves it as it was.
void OnMcusrWrite(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*)
{
    gResetFlags &= value;
    avr->data[addr] = gResetFlags;
}

void ExternalReset()
{
    ResetWithCause(kExtrf);
}

void NoSleep(avr_t*, avr_cycle_count_t) {}

avr_uart_t* FindUart()
{
    for (avr_io_t* io = gAvr->io_port; io; io = io->next)
    {
        if (io->kind && strcmp(io->kind, "uart") == 0)
        {
            avr_uart_t* uart = reinterpret_cast<avr_uart_t*>(io);
            if (uart->name == '0')
                return uart;
        }
    }
    return nullptr;
}

bool LoadApplication(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!ReadBinaryFile(path, data))
    {
        Fail("cannot read %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (data.size() > gAppFlashSize)
    {
        Fail("%s: %zu bytes do not fit in the %u bytes of application flash\n", path.c_str(),
             data.size(), gAppFlashSize);
        return false;
    }
    memcpy(gAvr->flash, data.data(), data.size());
    return true;
}

// The fuses select the smallest boot section that holds the bootloader, as on a board that was
// programmed for it, and BOOTRST whether the chip resets into that section or to address 0;
// returns the section's size.
uint32_t SetFuses(const ChipModel& chip, uint32_t bootSize, bool bootReset)
{
    memcpy(gAvr->fuse, chip.fuses, sizeof chip.fuses);
    int bootSizeCode = 3;
    while (bootSizeCode > 0 && (chip.smallestBoot << (3 - bootSizeCode)) < bootSize)
        bootSizeCode--;
    uint8_t& fuse = gAvr->fuse[chip.bootFuse];
    fuse = static_cast<uint8_t>((fuse & ~0x07) | bootSizeCode << 1 | (bootReset ? 0 : 1));
    gAvr->lockbits = gUnlockBoot ? kUnlocked : kLockedBoot;
    return chip.smallestBoot << (3 - bootSizeCode);
}

// A vector bootloader (urboot's j builds) leaves BOOTRST unprogrammed, as its installer does:
// the chip starts at address 0 and only a reset vector that points at the bootloader brings it
// there. Every other bootloader sits in the boot section that the chip resets into. The lock
// bits go with that section: a vector bootloader protects itself, and the boot section the
// fuses give is larger than it (512 bytes at least on the ATmega328P, 1 KiB on the bigger
// chips), so locking the section would take application flash that the bootloader offers.
bool ResetsIntoBootSection(const Options& options, const BootImage& boot)
{
    if (options.bootReset >= 0)
        return options.bootReset == 1;
    UrbootTable table;
    return !(ReadUrbootTable(boot, gFlash->spm_pagesize, table) && IsVectorBootloader(table));
}

bool CreateChip(const Options& options)
{
    gAvr = avr_make_mcu_by_name(options.chip->name);
    if (!gAvr || avr_init(gAvr) != 0)
    {
        Fail("simavr cannot make a %s\n", options.chip->name);
        return false;
    }
    gAvr->frequency = kCpuFrequency;
    gAvr->sleep = NoSleep; // the board paces the chip itself
    uint32_t flashSize = gAvr->flashend + 1;
    if (!InstallFlashWatch())
    {
        Fail("simavr's %s cannot program its flash\n", options.chip->name);
        return false;
    }
    if (!InstallEepromWatch(*options.chip))
    {
        Fail("simavr's %s has no EEPROM\n", options.chip->name);
        return false;
    }

    BootImage boot;
    std::string error;
    if (!ReadBootImage(options.bootloader, flashSize, boot, error))
    {
        Fail("%s: %s\n", options.bootloader.c_str(), error.c_str());
        return false;
    }
    memcpy(gAvr->flash, boot.flash.data(), flashSize);
    gAppFlashSize = boot.lowestAddress;
    if (!options.loadFlash.empty() && !LoadApplication(options.loadFlash))
        return false;
    if (!options.loadEeprom.empty() && !LoadEeprom(options.loadEeprom))
        return false;

    bool bootReset = ResetsIntoBootSection(options, boot);
    gUnlockBoot = gUnlockBoot || !bootReset;
    gBootStart = flashSize - SetFuses(*options.chip, flashSize - boot.lowestAddress, bootReset);
    gNrwwStart = options.chip->nrwwStart;
    gAvr->codeend = gAvr->flashend;
    gAvr->reset_pc = bootReset ? gBootStart : 0;
    gAvr->pc = gAvr->reset_pc;

    gUart = FindUart();
    if (!gUart)
    {
        Fail("simavr's %s has no UART\n", options.chip->name);
        return false;
    }
    uint32_t uartFlags = 0; // no console echo, no sleeping while the firmware polls
    avr_ioctl(gAvr, AVR_IOCTL_UART_SET_FLAGS('0'), &uartFlags);
    avr_irq_register_notify(avr_io_getirq(gAvr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            OnUartOutput, nullptr);
    // The board keeps the receive buffer itself: simavr's holds 64 bytes and takes them at
    // whatever pace they come.
    gAvr->io[AVR_DATA_TO_IO(gUart->r_udr)].r.c = OnUdrRead;
    gAvr->io[AVR_DATA_TO_IO(gUart->r_udr)].r.param = nullptr;
    InstallUartTimingFix();

    avr_register_io_write(gAvr, kMcusr, OnMcusrWrite, nullptr);
    memset(&gResetWatch, 0, sizeof gResetWatch);
    gResetWatch.kind = "board";
    gResetWatch.reset = OnChipReset;
    avr_register_io(gAvr, &gResetWatch);
    Trace("%s, bootloader at 0x%05x, boot section from 0x%05x%s, %u bytes of application "
          "flash, reset to 0x%05x, %u bytes of EEPROM\n",
          options.chip->name, boot.lowestAddress, gBootStart, gUnlockBoot ? " (unlocked)" : "",
          gAppFlashSize, gAvr->reset_pc, static_cast<unsigned>(gEeprom->size));
    return true;
}

bool DumpFlash(const std::string& path)
{
    if (!WriteBinaryFile(path, gAvr->flash, gAppFlashSize))
    {
        Fail("cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// ---- the line ----------------------------------------------------------------------------

unsigned BaudOf(speed_t speed)
{
    static const struct
    {
        speed_t speed;
        unsigned baud;
    } kRates[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& rate : kRates)
        if (rate.speed == speed)
            return rate.baud;
    return 0;
}

// tcgetattr on the master gives the settings the client made on its end.
void ReadHostSettings()
{
    termios settings;
    if (gMaster < 0 || tcgetattr(gMaster, &settings) != 0)
        return;
    gHostSettingsReadNs = MonotonicNs();
    unsigned baud = BaudOf(cfgetospeed(&settings));
    // A rate the constants do not name (BOTHER) is set, and read, as a number.
    if (baud == 0 && cfgetospeed(&settings) != B0)
        baud = ReadHostLineRate(gMaster);
    FrameFormat format;
    switch (settings.c_cflag & CSIZE)
    {
    case CS5:
        format.dataBits = 5;
        break;
    case CS6:
        format.dataBits = 6;
        break;
    case CS7:
        format.dataBits = 7;
        break;
    default:
        format.dataBits = 8;
    }
    format.parity = (settings.c_cflag & PARENB) ? ((settings.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    format.stopBits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    if (baud == gHostBaud && format.dataBits == gHostFormat.dataBits &&
        format.parity == gHostFormat.parity && format.stopBits == gHostFormat.stopBits)
        return;
    gHostBaud = baud;
    gHostFormat = format;
    gLineDirty = true;
}

double HostBitCycles()
{
    return kCpuFrequency / static_cast<double>(gHostBaud ? gHostBaud : 115200);
}

bool MakeRaw(int fd)
{
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool OpenLine()
{
    gMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (gMaster < 0 || grantpt(gMaster) != 0 || unlockpt(gMaster) != 0)
    {
        Fail("cannot make a pty: %s\n", strerror(errno));
        return false;
    }
    const char* name = ptsname(gMaster);
    gSlavePath = name ? name : "";
    // The board holds the slave too, so that the line stays up while clients come and go; in
    // raw mode, so that the terminal layer never echoes the chip's bytes back to it.
    gSlave = open(gSlavePath.c_str(), O_RDWR | O_NOCTTY);
    if (gSlave < 0 || !MakeRaw(gSlave))
    {
        Fail("cannot open %s: %s\n", gSlavePath.c_str(), strerror(errno));
        return false;
    }
    fcntl(gMaster, F_SETFL, fcntl(gMaster, F_GETFL) | O_NONBLOCK);
    ReadHostSettings();
    return true;
}

bool MakeLink(const std::string& path)
{
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0)
    {
        if (!S_ISLNK(existing.st_mode))
        {
            Fail("%s exists and is not a symbolic link; not replacing it\n", path.c_str());
            return false;
        }
        unlink(path.c_str());
    }
    if (symlink(gSlavePath.c_str(), path.c_str()) != 0)
    {
        Fail("cannot link %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    gLinkPath = path;
    return true;
}

void RemoveLink()
{
    if (gLinkPath.empty())
        return;
    char target[256];
    ssize_t length = readlink(gLinkPath.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, length) == gSlavePath)
        unlink(gLinkPath.c_str());
}

// A client sets its line up right after it opens it, and a flushing set-up discards what has
// arrived: powering on before that would lose the reset's 0x00. So the chip waits until the
// line is no longer in line-by-line mode (a serial client's raw settings), for two seconds at
// most, as a loaded machine can hold a client up between the two calls; and a moment more, as
// a board that resets on open takes a moment to come up.
void WaitForClientSettings()
{
    int64_t giveUp = MonotonicNs() + 2000000000;
    termios settings;
    while (!gStopRequested && MonotonicNs() < giveUp)
    {
        if (tcgetattr(gMaster, &settings) == 0 && !(settings.c_lflag & ICANON))
            break;
        usleep(1000);
    }
    usleep(10000);
    ReadHostSettings();
}

// Line-by-line mode (without echo) until the client sets the line up: that change is how the
// board sees that the client is ready for the reset's 0x00.
void MarkSettings(int fd)
{
    termios settings;
    if (tcgetattr(fd, &settings) == 0)
    {
        cfmakeraw(&settings);
        settings.c_lflag |= ICANON;
        tcsetattr(fd, TCSANOW, &settings);
    }
}

// The settings mark goes on before the line's name is printed: a client that opens the line and
// sets it up at once must not have its settings overwritten by ours. While nobody else has the
// slave open, the master reports a hang-up, so the board lets go of its own slave.
void PrepareForClient(bool markSettings)
{
    if (markSettings)
        MarkSettings(gSlave);
    close(gSlave);
    gSlave = -1;
}

// Only while the board holds no slave of its own does this tell that a client has the line.
bool ClientHasLine()
{
    pollfd line = {gMaster, 0, 0};
    return poll(&line, 1, 0) >= 0 && !(line.revents & POLLHUP);
}

void WaitForClient()
{
    while (!gStopRequested && !ClientHasLine())
        usleep(5000);
    gSlave = open(gSlavePath.c_str(), O_RDWR | O_NOCTTY);
    Trace("client opened the line\n");
    WaitForClientSettings();
}

// With a reset at every open, the board holds no slave of its own: the master's hang-up tells
// whether a client has the line now, and a watch on the slave's opens tells whether one opened
// it since the last look, which also catches a client that closed it and opened it again.
bool WatchLine()
{
    gLineWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (gLineWatch < 0 || inotify_add_watch(gLineWatch, gSlavePath.c_str(), IN_OPEN) < 0)
    {
        Fail("cannot watch %s: %s\n", gSlavePath.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// True if the line was opened since the last look.
bool DrainLineOpens()
{
    alignas(inotify_event) char buffer[1024];
    bool opened = false;
    while (read(gLineWatch, buffer, sizeof buffer) > 0)
        opened = true;
    return opened;
}

// The open pulses the chip's reset: what the chip said before it is no part of the new
// client's session.
void ResetForNewClient(bool waitForSettings)
{
    Trace("client opened the line\n");
    gFromChip.clear();
    gChipWire.clear();
    if (waitForSettings)
        WaitForClientSettings();
    else
        ReadHostSettings();
    gSettingsMarked = false;
    // A client that came back before the board saw it go may have written already: it wrote
    // after its open, so for the chip after the reset.
    std::deque<HostByte> sinceOpen;
    sinceOpen.swap(gToChip);
    ExternalReset();
    gToChip.swap(sinceOpen);
}

// What the client wrote and the chip has yet to take went with it, and what it left unread is
// dropped, as a pty would keep it for whoever opens the line next. The board's own open of the
// slave for that shows among the opens; a client that opened the line meanwhile is told by the
// line being taken afterwards.
void PrepareForNextClient()
{
    Trace("client closed the line\n");
    gToChip.clear();
    int slave = open(gSlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave >= 0)
    {
        if (gAnnounce)
            MarkSettings(slave);
        tcflush(slave, TCIFLUSH);
        close(slave);
    }
    DrainLineOpens();
    gSettingsMarked = gAnnounce;
}

// Resets the chip for a client that opened the line, even one that is gone again; true if it
// did. Only the watch tells of an open: the line can show as taken a moment before its open is
// reported. The board waits for the client's set-up only when it has marked the settings since
// the last client left and nobody had the line: a client that came back before the board saw
// it go may have set the line up already.
bool FollowClients()
{
    bool opened = DrainLineOpens();
    bool present = ClientHasLine();
    if (opened)
        ResetForNewClient(gSettingsMarked && !gClientPresent && present);
    bool departed = !present && (gClientPresent || opened);
    gClientPresent = present && (gClientPresent || opened);
    if (departed)
    {
        PrepareForNextClient();
        if (ClientHasLine())
        {
            // Opened while the board had the slave open itself, its open went with the board's.
            ResetForNewClient(false);
            gClientPresent = opened = true;
        }
    }
    return opened;
}

// Makes the line and readies it for the first client, and only then the link: a host that
// waits for the name opens the line the moment it appears, and an open before the watch is on
// would go unseen, leaving a board that was not reset by it.
bool PlugIn(const Options& options)
{
    if (!OpenLine())
        return false;
    if (options.waitOpen || options.resetOnOpen)
        PrepareForClient(options.resetOnOpen ? gAnnounce : true);
    gSettingsMarked = options.resetOnOpen && gAnnounce;
    gClientPresent = false;
    if (options.resetOnOpen && !WatchLine())
        return false;
    return options.link.empty() || MakeLink(options.link);
}

// At once, or at the first client's open; with a reset at every open, that open's reset is the
// power-on. A stock board powered on by itself (at start, or plugged in again) says so in MCUSR,
// and optiboot then starts the application at once: only the host's open, a reset through DTR,
// brings the bootloader. The announcing form keeps the bootloader's window at power-on.
void PowerOn(const Options& options)
{
    if (options.waitOpen && options.resetOnOpen)
    {
        while (!gStopRequested && !FollowClients())
            usleep(5000);
        return;
    }
    if (options.waitOpen)
        WaitForClient();
    if (options.resetOnOpen)
        ResetWithCause(kPorf);
    else
        ExternalReset();
}

// ---- running -----------------------------------------------------------------------------

// Bytes from the host go onto the wire one frame time apart at the host's rate, whether the chip
// can take them or not; with the deep receiver only once the chip has taken the byte before and
// its receiver is on.
void SendHostBytes(uint64_t now)
{
    if (!gDeepReceiver)
    {
        for (const HostByte& byte : gToChip)
            gHostWire.send(byte.value, static_cast<double>(byte.ready), HostBitCycles(),
                           gHostFormat);
        gToChip.clear();
        return;
    }
    if (gToChip.empty() || !gReceiveBuffer.empty() || !avr_regbit_get(gAvr, gUart->rxen))
        return;
    double start = std::max(static_cast<double>(gToChip.front().ready), gHostWire.idleFrom());
    if (start > static_cast<double>(now))
    {
        gLineWake = std::min(gLineWake, start);
        return;
    }
    gHostWire.send(gToChip.front().value, static_cast<double>(now), HostBitCycles(), gHostFormat);
    gToChip.pop_front();
}

// Moves the line on to chip time `now`: what reaches each receiver, and the flash's end of work.
// Called after every instruction, so it returns at once unless its time has come or something
// changed.
void StepLine(uint64_t now)
{
    static std::vector<WireByte> received;
    static std::vector<uint8_t> ignored;
    double at = static_cast<double>(now);
    if (!gLineDirty && at < gLineWake)
        return;
    gLineDirty = false;
    gLineWake = std::numeric_limits<double>::infinity();
    bool receiverOn = avr_regbit_get(gAvr, gUart->rxen);
    if (!receiverOn && (!gReceiveBuffer.empty() || gShiftFull))
        FlushReceiver(); // disabling the receiver flushes its buffer

    SendHostBytes(now);
    if (gHostWire.pending() || gChipWire.pending())
        CompareRates();
    if (gHostWire.pending())
    {
        received.clear();
        ignored.clear();
        gHostWire.receive(at, gRatesMatch, gChipBitCycles, gChipFormat, receiverOn, received,
                          ignored);
        for (const WireByte& byte : received)
            TakeFromWire(byte);
        for (uint8_t value : ignored)
        {
            gLostOff++;
            Trace("byte 0x%02x from the host lost: the receiver is off\n", value);
        }
    }
    if (gChipWire.pending())
    {
        received.clear();
        ignored.clear();
        gChipWire.receive(at, gRatesMatch, HostBitCycles(), gHostFormat, true, received, ignored);
        for (const WireByte& byte : received)
            QueueForHost(byte.value, WallAt(byte.at) + gLatencyNs);
    }
    if (gFlashBusy && now >= gFlashBusyUntil)
        EndFlashOperation();
    if (gEepromBusy && now >= gEepromBusyUntil)
        EndEepromWrite();
    const double never = std::numeric_limits<double>::infinity();
    gLineWake = std::min({gLineWake, gHostWire.wake(), gChipWire.wake(),
                          gFlashBusy ? static_cast<double>(gFlashBusyUntil) : never,
                          gEepromBusy ? static_cast<double>(gEepromBusyUntil) : never});
}

void RunSlice()
{
    uint64_t end = gChipCycles + kSliceCycles;
    while (gChipCycles < end)
    {
        uint64_t idleUntil = std::max(gHoldUntil, gCpuHaltedUntil);
        if (gChipCycles < idleUntil)
        {
            // In reset or halted: time goes on, the line too, but the CPU does nothing.
            gChipCycles = std::min(end, idleUntil);
            StepLine(gChipCycles);
            continue;
        }
        if (gAnnouncePending)
        {
            gAnnouncePending = false;
            QueueForHost(0x00, WallAt(static_cast<double>(gChipCycles)) + gLatencyNs);
        }
        int state = RunInstruction();
        if (state == cpu_Done || state == cpu_Crashed)
        {
            // A halted chip does nothing until it is reset, but its time goes on.
            gChipCycles = end;
            StepLine(gChipCycles);
            return;
        }
        AccountCycles();
        if (gResetSeen)
            HoldInReset();
        if (gFlashStallPending)
            StallForFlash();
        StepLine(gChipCycles);
    }
}

void ReadFromHost()
{
    uint8_t buffer[512];
    size_t queued = gToChip.size() + gHostWire.pending();
    size_t room = queued < kHostQueueLimit ? kHostQueueLimit - queued : 0;
    ssize_t count = read(gMaster, buffer, room < sizeof buffer ? room : sizeof buffer);
    if (count <= 0)
        return;
    ReadHostSettings();
    uint64_t ready = std::max(gChipCycles, CyclesAt(MonotonicNs() + gLatencyNs));
    for (ssize_t i = 0; i < count; i++)
        gToChip.push_back({buffer[i], ready});
    gLineDirty = true;
}

void WriteToHost()
{
    uint8_t buffer[512];
    size_t count = 0;
    int64_t now = MonotonicNs();
    while (count < sizeof buffer && count < gFromChip.size() && gFromChip[count].due <= now)
    {
        buffer[count] = gFromChip[count].value;
        count++;
    }
    ssize_t written = write(gMaster, buffer, count);
    if (written > 0)
        gFromChip.erase(gFromChip.begin(), gFromChip.begin() + written);
}

// Moves bytes between the pty and the queues, waiting at most `timeoutNs` for something to do.
void ServiceLine(int64_t timeoutNs)
{
    timespec timeout = {static_cast<time_t>(timeoutNs / 1000000000),
                        static_cast<long>(timeoutNs % 1000000000)};
    if (gResetOnOpen && !gClientPresent)
    {
        // Nobody to talk to; the master would only report the hang-up at once.
        ppoll(nullptr, 0, &timeout, nullptr);
        return;
    }
    int64_t now = MonotonicNs();
    if (now - gHostSettingsReadNs > 1000000)
        ReadHostSettings();
    pollfd line = {gMaster, 0, 0};
    if (gToChip.size() + gHostWire.pending() < kHostQueueLimit)
        line.events |= POLLIN;
    if (!gFromChip.empty() && gFromChip.front().due <= now)
        line.events |= POLLOUT;
    if (ppoll(&line, 1, &timeout, nullptr) <= 0)
        return;
    if (line.revents & POLLIN)
        ReadFromHost();
    if (line.revents & POLLOUT)
        WriteToHost();
    if (line.revents & POLLHUP)
        ppoll(nullptr, 0, &timeout, nullptr); // the client has just gone: see it next slice
}

// The cable out: the pty and the link go, and with them whatever was on its way; the chip is
// without power meanwhile.
bool Unplug(const Options& options)
{
    Trace("unplugged for %d ms\n", options.unplugMs);
    RemoveLink();
    close(gMaster);
    gMaster = -1;
    if (gSlave >= 0)
        close(gSlave);
    gSlave = -1;
    if (gLineWatch >= 0)
        close(gLineWatch);
    gLineWatch = -1;
    gToChip.clear();
    gFromChip.clear();
    gHostWire.clear();
    gChipWire.clear();
    gReceiveBuffer.clear();
    gShiftFull = false;
    gLineDirty = true;
    int64_t back = MonotonicNs() + static_cast<int64_t>(options.unplugMs) * 1000000;
    while (!gStopRequested && MonotonicNs() < back)
        usleep(1000);
    gUnplugRequested = 0;
    if (gStopRequested)
        return true;
    if (!PlugIn(options))
        return false;
    Trace("plugged in again as %s\n", gSlavePath.c_str());
    PowerOn(options);
    return true;
}

bool Run(const Options& options)
{
    RebaseClock();
    while (!gStopRequested)
    {
        if (gUnplugRequested)
        {
            if (!Unplug(options))
                return false;
            RebaseClock();
            continue;
        }
        if (gResetRequested)
        {
            gResetRequested = 0;
            ExternalReset();
        }
        if (gResetOnOpen)
            FollowClients();
        RunSlice();
        // Through WallAt: cycles times 1e9 in 64 bits would wrap after 19 minutes at 16 MHz.
        int64_t aheadNs = WallAt(static_cast<double>(gChipCycles)) - MonotonicNs();
        if (aheadNs < -kMaxLagNs)
        {
            // The host stalled us for a while; running flat out to catch up would squeeze the
            // bootloader's timeouts, so take the clock as it is now.
            gWallBase -= aheadNs;
            aheadNs = 0;
        }
        ServiceLine(aheadNs > 0 ? aheadNs : 0);
        while (!gStopRequested && !gUnplugRequested &&
               (aheadNs = WallAt(static_cast<double>(gChipCycles)) - MonotonicNs()) > 0)
            ServiceLine(aheadNs);
    }
    // Give the host what the chip already sent.
    bool someoneListens = !gResetOnOpen || gClientPresent;
    int64_t giveUp = MonotonicNs() + 100000000 + gLatencyNs;
    while (someoneListens && !gFromChip.empty() && MonotonicNs() < giveUp)
        ServiceLine(1000000);
    return true;
}

// ---- start-up ----------------------------------------------------------------------------

void OnStopSignal(int)
{
    gStopRequested = 1;
}
void OnResetSignal(int)
{
    gResetRequested = 1;
}
void OnUnplugSignal(int)
{
    gUnplugRequested = 1;
}

void InstallSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = OnResetSignal;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = OnUnplugSignal;
    sigaction(SIGUSR2, &action, nullptr);
}

void Usage()
{
    fprintf(stderr, "usage: avr-board [--mcu atmega168|atmega328p|atmega8|atmega2560|atmega1280|\n"
                    "                       atmega644p|atmega1284p]\n"
                    "                 [--bootloader optiboot|atmegaboot|stk500v2|urboot|FILE.hex]\n"
                    "                 [--boot-reset|--no-boot-reset] [--link PATH]\n"
                    "                 [--load-flash FILE.bin] [--dump-flash FILE.bin]\n"
                    "                 [--load-eeprom FILE.bin] [--dump-eeprom FILE.bin]\n"
                    "                 [--wait-open] [--reset-on-open] [--no-announce]\n"
                    "                 [--deep-receiver] [--unlock-boot] [--unplug-ms MS]\n"
                    "                 [--latency MS] [--verbose]\n");
}

const ChipModel* FindChip(const char* name)
{
    for (const ChipModel& chip : kChips)
        if (strcmp(chip.name, name) == 0)
            return &chip;
    return nullptr;
}

// Replaces the name of a built-in bootloader with its image; anything else names a file.
bool ResolveBootloader(Options& options)
{
    std::string name =
        options.bootloader.empty() ? options.chip->defaultBootloader : options.bootloader;
    const char* image = nullptr;
    if (name == "optiboot")
        image = options.chip->optiboot;
    else if (name == "atmegaboot")
        image = options.chip->atmegaboot;
    else if (name == "stk500v2")
        image = options.chip->stk500v2;
    else if (name == "urboot")
    {
        if (options.chip->urboot)
            options.urbootImage =
                std::string(AVR_BOARD_URBOOT_DIR) + "/" + options.chip->name + ".hex";
        image = options.urbootImage.c_str();
    }
    else
        return true;
    if (*image == '\0')
    {
        Fail("no %s image built in for %s; give --bootloader FILE.hex\n", name.c_str(),
             options.chip->name);
        return false;
    }
    options.bootloader = image;
    return true;
}

bool ParseNumber(const char* text, double low, double high, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    static const option kLongOptions[] = {
        {"mcu", required_argument, nullptr, 'c'},
        {"bootloader", required_argument, nullptr, 'b'},
        {"link", required_argument, nullptr, 'l'},
        {"load-flash", required_argument, nullptr, 'i'},
        {"dump-flash", required_argument, nullptr, 'o'},
        {"load-eeprom", required_argument, nullptr, 'e'},
        {"dump-eeprom", required_argument, nullptr, 'f'},
        {"boot-reset", no_argument, nullptr, 'B'},
        {"no-boot-reset", no_argument, nullptr, 'A'},
        {"wait-open", no_argument, nullptr, 'w'},
        {"reset-on-open", no_argument, nullptr, 'r'},
        {"no-announce", no_argument, nullptr, 'n'},
        {"deep-receiver", no_argument, nullptr, 'd'},
        {"unlock-boot", no_argument, nullptr, 'u'},
        {"unplug-ms", required_argument, nullptr, 'p'},
        {"latency", required_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    double number = 0;
    while ((opt = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'c':
            options.chip = FindChip(optarg);
            if (!options.chip)
            {
                Fail("unknown chip %s\n", optarg);
                return false;
            }
            break;
        case 'b':
            options.bootloader = optarg;
            break;
        case 'l':
            options.link = optarg;
            break;
        case 'i':
            options.loadFlash = optarg;
            break;
        case 'o':
            options.dumpFlash = optarg;
            break;
        case 'e':
            options.loadEeprom = optarg;
            break;
        case 'f':
            options.dumpEeprom = optarg;
            break;
        case 'B':
            options.bootReset = 1;
            break;
        case 'A':
            options.bootReset = 0;
            break;
        case 'w':
            options.waitOpen = true;
            break;
        case 'r':
            options.resetOnOpen = true;
            break;
        case 'n':
            gAnnounce = false;
            break;
        case 'd':
            gDeepReceiver = true;
            break;
        case 'u':
            gUnlockBoot = true;
            break;
        case 'p':
            if (!ParseNumber(optarg, 0, 3600000, number) || number != std::floor(number))
            {
                Fail("--unplug-ms takes whole milliseconds, up to an hour: %s\n", optarg);
                return false;
            }
            options.unplugMs = static_cast<int>(number);
            break;
        case 't':
            if (!ParseNumber(optarg, 0, 10000, number))
            {
                Fail("--latency takes milliseconds from 0 to 10000: %s\n", optarg);
                return false;
            }
            gLatencyNs = static_cast<int64_t>(number * 1e6);
            break;
        case 'v':
            gVerbose = true;
            break;
        default:
            Usage();
            return false;
        }
    }
    if (optind != argc)
    {
        Usage();
        return false;
    }
    return ResolveBootloader(options);
}

void ReportLostBytes()
{
    if (gDeepReceiver)
        return;
    unsigned lost = gLostFull + gLostOff;
    fprintf(stderr,
            "avr-board: %u byte%s from the host %s lost (receiver full: %u, receiver off: %u)\n",
            lost, lost == 1 ? "" : "s", lost == 1 ? "was" : "were", gLostFull, gLostOff);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 1;
    // simavr prints some of its messages straight to stdout; stdout is kept for the ready line.
    FILE* readyOut = fdopen(dup(STDOUT_FILENO), "w");
    if (!readyOut || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;
    avr_global_logger_set(SimavrLogger);
    InstallSignals();
    gResetOnOpen = options.resetOnOpen;
    if (!CreateChip(options) || !PlugIn(options))
        return 1;
    fprintf(readyOut, "%s\n", gSlavePath.c_str());
    fclose(readyOut);

    PowerOn(options);
    bool ran = gStopRequested || Run(options);
    ReportLostBytes();

    bool dumped = options.dumpFlash.empty() || DumpFlash(options.dumpFlash);
    dumped = (options.dumpEeprom.empty() || DumpEeprom(options.dumpEeprom)) && dumped;
    RemoveLink();
    return ran && dumped ? 0 : 1;
}
