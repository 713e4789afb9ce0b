// avr-board: a simulated AVR board (ATmega168, ATmega328P or ATmega8 at 16 MHz) that runs a stock
// STK500 bootloader under simavr, with its UART bridged to a pseudo-terminal.
//
// Usage:
//   avr-board [--mcu atmega168|atmega328p|atmega8] [--bootloader optiboot|atmegaboot|FILE.hex]
//             [--link PATH] [--load-flash FILE.bin] [--dump-flash FILE.bin] [--wait-open]
//             [--reset-on-open] [--no-announce] [--verbose]
//
//   --mcu            the chip (default atmega168).
//   --bootloader     the bootloader, one of those built in or an Intel HEX image; the CPU starts
//                    at its lowest address and the application flash is everything below it. An
//                    image that does not fit in the flash is refused. A file named like a
//                    built-in one is given with a directory (./optiboot).
//                      optiboot    (default) built alongside this program for the ATmega168 and
//                                  the ATmega328P, as shipped for the ATmega8: 115200 baud,
//                                  512-byte boot section.
//                      atmegaboot  the older bootloader as shipped, with a 2 KiB boot section:
//                                  the Diecimila's on the ATmega168 (19200 baud, from 0x3800)
//                                  and the ATmega328P's (57600 baud, from 0x7800). None for
//                                  the ATmega8.
//   --link           also make PATH a symbolic link to the line's pty (a stale link is replaced,
//                    anything else at PATH is refused); removed again on exit.
//   --load-flash     preload the application flash from a binary file (from address 0).
//   --dump-flash     on exit, write the application flash (0 up to the bootloader) to this file.
//   --wait-open      power the chip on only once the first client has opened the line, so that
//                    the bootloader's window starts when the host is there; without it the chip
//                    is powered on at once.
//   --reset-on-open  reset the chip every time a client opens the line, as the auto-reset
//                    circuit of an Arduino-class board does when the host opens its port (a pty
//                    has no modem lines: the open itself is the signal). A client that closes
//                    the line and opens it again resets the chip again.
//   --no-announce    send nothing at a reset, as the stock bootloaders do; without it every reset
//                    is announced with a 0x00 byte (see below).
//   --verbose        trace resets, clients, UART settings, page writes and simavr's messages on
//                    stderr.
//
// Interface for tests and scripts:
//   - Ready: once the pty exists (and the link, if asked), the board prints the pty's slave
//     path and a newline on stdout, then closes stdout: nothing else ever goes there. The chip is
//     powered on right after that line (or, with --wait-open, once a client opens the line).
//   - Unless --no-announce, every reset of the chip (power-on, an open with --reset-on-open,
//     SIGUSR1, the watchdog) is announced with one 0x00 byte on the line before the bootloader
//     runs.
//   - --wait-open powers the chip on once the first client has set the line up (two seconds
//     at most), as a host's flushing set-up would discard what arrived before it.
//   - --reset-on-open resets the chip as soon as the open is seen (a moment after it), or,
//     with the announcement, once the client has set the line up as above; a client that opens
//     the line again before the board saw it close is reset at once. What the chip sent before
//     the open is dropped, and so is what a client left unread when it closed the line. While
//     nobody has the line open the chip's output goes nowhere.
//   - optiboot: after an external reset (power-on, an open, SIGUSR1) it waits for a host
//     (about 1.4 s: its LED flashes for 375 ms, then its 1 s watchdog); after a watchdog reset
//     (as follows the leave-programming-mode command, or a command it does not understand) it
//     starts the application at once.
//   - atmegaboot: after any reset it flashes its LED for 200 ms, then starts the application
//     once about 1.1 s pass without a byte from the host; leaving programming mode does not
//     reset the chip, that time-out then starts the application. It also starts it at the
//     fifth command it cannot make sense of since the reset.
//   - Bytes the host sends while the chip's receiver is off wait for it; what the chip has not
//     taken when it resets is dropped, as a real chip's receiver loses it.
//   - SIGUSR1: press the reset button.
//   - SIGTERM / SIGINT: stop, write the --dump-flash file, remove the link, exit with status 0.
//     Status 1 means a setup failure (bad option, unreadable image, pty or file error).
//
// The simulation is paced to the wall clock, bytes from the host reach the UART one frame time
// apart and only when it can take them (nothing is dropped), and a flash page write costs 4 ms,
// so the bootloader sees the timings of a real chip on a real line.

#include <cerrno>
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
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "BoardImage.h"

extern "C"
{
#include "avr_uart.h"
#include "sim_avr.h"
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

namespace
{

const uint32_t kCpuFrequency = 16000000;
const uint64_t kSliceCycles = kCpuFrequency / 10000;   // 100 us of chip time per slice
const uint64_t kPageWriteCycles = kCpuFrequency / 250; // 4 ms
const int64_t kMaxLagNs = 50 * 1000 * 1000;            // beyond this, give up catching up
const size_t kHostQueueLimit = 4096;                   // bytes read ahead from the host
const size_t kLineQueueLimit = 64 * 1024;              // bytes waiting for the host to read

// Registers the board watches, as data-space addresses; the same on all the chips.
const avr_io_addr_t kMcusr = 0x54; // MCUCSR on the ATmega8
const uint8_t kExtrf = 0x02;
const avr_io_addr_t kSpmcsr = 0x57; // SPMCR on the ATmega8
const uint8_t kSpmPageWrite = 0x05; // PGWRT | SPMEN
const uint8_t kUcsrcDefault = 0x06; // 8 data bits, no parity, 1 stop bit
const uint8_t kUrsel = 0x80;

struct ChipModel
{
    const char* name;
    uint8_t fuses[3];      // low, high, extended, with BOOTRST programmed
    int bootFuse;          // the one of them with BOOTSZ1:0 (bits 2:1) and BOOTRST (bit 0)
    uint32_t smallestBoot; // the boot section's size in bytes for BOOTSZ = 11
    const char* optiboot;  // the built-in bootloaders, "" where there is none
    const char* atmegaboot;
};

const ChipModel kChips[] = {
    {"atmega168",
     {0xff, 0xdd, 0x04},
     2,
     256,
     AVR_BOARD_OPTIBOOT_ATMEGA168,
     AVR_BOARD_ATMEGABOOT_ATMEGA168},
    {"atmega328p",
     {0xff, 0xde, 0x05},
     1,
     512,
     AVR_BOARD_OPTIBOOT_ATMEGA328P,
     AVR_BOARD_ATMEGABOOT_ATMEGA328P},
    {"atmega8", {0xbf, 0xcc, 0x00}, 1, 256, AVR_BOARD_OPTIBOOT_ATMEGA8, ""},
};

struct Options
{
    const ChipModel* chip = &kChips[0];
    std::string bootloader;
    std::string link;
    std::string loadFlash;
    std::string dumpFlash;
    bool waitOpen = false;
    bool resetOnOpen = false;
};

// Everything the simulation loop shares with simavr's callbacks, which get no context of ours.
avr_t* gAvr = nullptr;
avr_uart_t* gUart = nullptr;
avr_irq_t* gUartInput = nullptr;
avr_io_t gResetWatch;
uint32_t gAppFlashSize = 0;
bool gVerbose = false;
bool gAnnounce = true;

std::deque<uint8_t> gToChip;   // from the host, not yet given to the UART
std::deque<uint8_t> gFromChip; // for the host, not yet written to the pty

uint64_t gChipCycles = 0;   // chip time since power-on, monotonic across resets
uint64_t gLastAvrCycle = 0; // simavr's own counter at the last look
uint64_t gNextFeedCycle = 0;
bool gPageWritePending = false;

// The ATmega8 keeps UBRRH and UCSRC at one address, told apart by URSEL; simavr does not, so the
// board keeps both values itself.
bool gSharedUbrrhUcsrc = false;
uint8_t gUbrrHigh = 0;
uint8_t gUcsrc = kUcsrcDefault;

volatile sig_atomic_t gStopRequested = 0;
volatile sig_atomic_t gResetRequested = 0;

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

uint64_t UartFrameCycles()
{
    static const int kDataBits[] = {5, 6, 7, 8, 8, 8, 8, 9};
    uint8_t ucsrc = CurrentUcsrc();
    int size = ((ucsrc >> 1) & 0x3) | (avr_regbit_get(gAvr, gUart->ucsz2) << 2);
    int parityBits = (ucsrc & 0x20) ? 1 : 0; // UPM1: parity on
    int stopBits = (ucsrc & 0x08) ? 2 : 1;
    uint64_t cyclesPerBit = (UartDivisor() + 1) * (avr_regbit_get(gAvr, gUart->u2x) ? 8 : 16);
    return cyclesPerBit * (1 + kDataBits[size] + parityBits + stopBits);
}

// simavr derives the byte time itself when the divisor is written, but counts a parity bit in
// every frame and, on the ATmega8, reads UCSRC as the divisor's high byte; the board's own
// figure replaces it whenever the UART is configured.
void CorrectUartTiming()
{
    gUart->cycles_per_byte = UartFrameCycles();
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
    if (gSharedUbrrhUcsrc)
        avr_register_io_write(gAvr, gUart->r_ucsrc, OnSharedUbrrhUcsrcWrite, nullptr);
    else
        WatchUartConfig(gUart->r_ucsrc);
}

// ---- the chip ----------------------------------------------------------------------------

void OnUartOutput(avr_irq_t*, uint32_t value, void*)
{
    if (gFromChip.size() >= kLineQueueLimit)
        gFromChip.pop_front(); // nobody reads the line: like a real one, it loses the oldest
    gFromChip.push_back(static_cast<uint8_t>(value));
}

void OnSpmControlWrite(avr_t*, avr_io_addr_t, uint8_t value, void*)
{
    if ((value & kSpmPageWrite) == kSpmPageWrite)
        gPageWritePending = true;
}

// Called by simavr on every reset of the chip, whatever caused it. What the host sent and the
// chip had not taken was meant for the firmware that ran before: a real chip's receiver loses
// it, and handed to the bootloader it would throw its command stream out of step.
void OnChipReset(avr_io_t*)
{
    Trace("reset\n");
    if (gAnnounce)
        gFromChip.push_back(0x00);
    gToChip.clear();
    gNextFeedCycle = 0;
    gUbrrHigh = 0;
    gUcsrc = kUcsrcDefault;
    gPageWritePending = false;
}

void ExternalReset()
{
    avr_reset(gAvr);
    gAvr->data[kMcusr] = kExtrf;
}

void NoSleep(avr_t*, avr_cycle_count_t) {}

avr_uart_t* FindUart()
{
    for (avr_io_t* io = gAvr->io_port; io; io = io->next)
        if (io->kind && strcmp(io->kind, "uart") == 0)
            return reinterpret_cast<avr_uart_t*>(io);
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
// programmed for it.
void SetFuses(const ChipModel& chip, uint32_t bootSize)
{
    memcpy(gAvr->fuse, chip.fuses, sizeof chip.fuses);
    int bootSizeCode = 3;
    while (bootSizeCode > 0 && (chip.smallestBoot << (3 - bootSizeCode)) < bootSize)
        bootSizeCode--;
    uint8_t& fuse = gAvr->fuse[chip.bootFuse];
    fuse = static_cast<uint8_t>((fuse & ~0x06) | bootSizeCode << 1);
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

    SetFuses(*options.chip, flashSize - boot.lowestAddress);
    gAvr->codeend = gAvr->flashend;
    gAvr->reset_pc = boot.lowestAddress;
    gAvr->pc = boot.lowestAddress;

    gUart = FindUart();
    if (!gUart)
    {
        Fail("simavr's %s has no UART\n", options.chip->name);
        return false;
    }
    uint32_t uartFlags = 0; // no console echo, no sleeping while the firmware polls
    avr_ioctl(gAvr, AVR_IOCTL_UART_SET_FLAGS('0'), &uartFlags);
    gUartInput = avr_io_getirq(gAvr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(gAvr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            OnUartOutput, nullptr);
    InstallUartTimingFix();
    avr_register_io_write(gAvr, kSpmcsr, OnSpmControlWrite, nullptr);

    memset(&gResetWatch, 0, sizeof gResetWatch);
    gResetWatch.kind = "board";
    gResetWatch.reset = OnChipReset;
    avr_register_io(gAvr, &gResetWatch);
    Trace("%s, bootloader at 0x%04x, %u bytes of application flash\n", options.chip->name,
          boot.lowestAddress, gAppFlashSize);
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

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
    if (waitForSettings)
        WaitForClientSettings();
    gSettingsMarked = false;
    // A client that came back before the board saw it go may have written already: it wrote
    // after its open, so for the chip after the reset.
    std::deque<uint8_t> sinceOpen;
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

// ---- running -----------------------------------------------------------------------------

void AccountCycles()
{
    // simavr restarts its counter on some resets; chip time only ever moves on.
    uint64_t now = gAvr->cycle;
    gChipCycles += now >= gLastAvrCycle ? now - gLastAvrCycle : now;
    gLastAvrCycle = now;
}

bool ChipCanTakeByte()
{
    return avr_regbit_get(gAvr, gUart->rxen) && gUart->input.read == gUart->input.write;
}

// One byte a frame time after the previous one, and only into an empty receive buffer: the
// firmware then meets the wire's timing and no byte is lost while it is busy.
void FeedUart()
{
    if (gToChip.empty() || gChipCycles < gNextFeedCycle || !ChipCanTakeByte())
        return;
    avr_raise_irq(gUartInput, gToChip.front());
    gToChip.pop_front();
    gNextFeedCycle = gChipCycles + UartFrameCycles();
}

void StallForPageWrite()
{
    gPageWritePending = false;
    Trace("page write\n");
    gAvr->cycle += kPageWriteCycles;
    AccountCycles();
}

void RunSlice()
{
    uint64_t end = gChipCycles + kSliceCycles;
    while (gChipCycles < end)
    {
        int state = avr_run(gAvr);
        if (state == cpu_Done || state == cpu_Crashed)
        {
            // A halted chip does nothing until it is reset, but its time goes on.
            gChipCycles = end;
            return;
        }
        AccountCycles();
        if (gPageWritePending)
            StallForPageWrite();
        FeedUart();
    }
}

void ReadFromHost()
{
    uint8_t buffer[512];
    size_t room = kHostQueueLimit - gToChip.size();
    ssize_t count = read(gMaster, buffer, room < sizeof buffer ? room : sizeof buffer);
    for (ssize_t i = 0; i < count; i++)
        gToChip.push_back(buffer[i]);
}

void WriteToHost()
{
    uint8_t buffer[512];
    size_t count = 0;
    while (count < sizeof buffer && count < gFromChip.size())
    {
        buffer[count] = gFromChip[count];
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
    pollfd line = {gMaster, 0, 0};
    if (gToChip.size() < kHostQueueLimit)
        line.events |= POLLIN;
    if (!gFromChip.empty())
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

void Run()
{
    int64_t wallStart = MonotonicNs();
    uint64_t cyclesAtStart = gChipCycles;
    while (!gStopRequested)
    {
        if (gResetRequested)
        {
            gResetRequested = 0;
            ExternalReset();
        }
        if (gResetOnOpen)
            FollowClients();
        RunSlice();
        int64_t chipNs =
            static_cast<int64_t>((gChipCycles - cyclesAtStart) * 1000000000 / kCpuFrequency);
        int64_t aheadNs = wallStart + chipNs - MonotonicNs();
        if (aheadNs < -kMaxLagNs)
        {
            // The host stalled us for a while; running flat out to catch up would squeeze the
            // bootloader's timeouts, so take the clock as it is now.
            wallStart -= aheadNs;
            aheadNs = 0;
        }
        ServiceLine(aheadNs > 0 ? aheadNs : 0);
        while (!gStopRequested && (aheadNs = wallStart + chipNs - MonotonicNs()) > 0)
            ServiceLine(aheadNs);
    }
    // Give the host what the chip already sent.
    bool someoneListens = !gResetOnOpen || gClientPresent;
    for (int tries = 0; someoneListens && tries < 100 && !gFromChip.empty(); tries++)
        ServiceLine(1000000);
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
}

void Usage()
{
    fprintf(stderr,
            "usage: avr-board [--mcu atmega168|atmega328p|atmega8]\n"
            "                 [--bootloader optiboot|atmegaboot|FILE.hex] [--link PATH]\n"
            "                 [--load-flash FILE.bin] [--dump-flash FILE.bin] [--wait-open]\n"
            "                 [--reset-on-open] [--no-announce] [--verbose]\n");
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
    std::string name = options.bootloader.empty() ? "optiboot" : options.bootloader;
    const char* image = nullptr;
    if (name == "optiboot")
        image = options.chip->optiboot;
    else if (name == "atmegaboot")
        image = options.chip->atmegaboot;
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

bool ParseOptions(int argc, char** argv, Options& options)
{
    static const option kLongOptions[] = {
        {"mcu", required_argument, nullptr, 'c'},
        {"bootloader", required_argument, nullptr, 'b'},
        {"link", required_argument, nullptr, 'l'},
        {"load-flash", required_argument, nullptr, 'i'},
        {"dump-flash", required_argument, nullptr, 'o'},
        {"wait-open", no_argument, nullptr, 'w'},
        {"reset-on-open", no_argument, nullptr, 'r'},
        {"no-announce", no_argument, nullptr, 'n'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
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
        case 'w':
            options.waitOpen = true;
            break;
        case 'r':
            options.resetOnOpen = true;
            break;
        case 'n':
            gAnnounce = false;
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
    if (!CreateChip(options) || !OpenLine())
        return 1;
    if (!options.link.empty() && !MakeLink(options.link))
        return 1;

    gResetOnOpen = options.resetOnOpen;
    if (options.waitOpen || options.resetOnOpen)
        PrepareForClient(options.resetOnOpen ? gAnnounce : true);
    gSettingsMarked = options.resetOnOpen && gAnnounce;
    if (options.resetOnOpen && !WatchLine())
        return 1;
    fprintf(readyOut, "%s\n", gSlavePath.c_str());
    fclose(readyOut);

    // Power-on, at once or at the first client's open; with a reset at every open, that open's
    // reset is the power-on.
    if (options.waitOpen && options.resetOnOpen)
    {
        while (!gStopRequested && !FollowClients())
            usleep(5000);
    }
    else
    {
        if (options.waitOpen)
            WaitForClient();
        ExternalReset();
    }
    if (!gStopRequested)
        Run();

    bool dumped = options.dumpFlash.empty() || DumpFlash(options.dumpFlash);
    RemoveLink();
    return dumped ? 0 : 1;
}
