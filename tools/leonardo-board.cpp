// leonardo-board: a simulated ATmega32u4 board (Leonardo, Micro) on pseudo-terminals: the chip's
// USB CDC port as the host sees it, an application that proves which flash it runs, the
// 1200-baud touch that resets it into its stock USB bootloader (Caterina), and that bootloader's
// AVR109 dialect with its 16-byte packets, its timeouts and its locked boot section. There is no
// CPU simulation: the application and the bootloader are modelled on their sources.
//
// Usage:
//   leonardo-board --link PATH [--bootloader-link PATH2] [--mcu atmega32u4|atmega16u4]
//                  [--enumerate-ms MS] [--busy-ms MS] [--probe-ms MS] [--timeout-ms MS]
//                  [--load-flash FILE.bin] [--dump-flash FILE.bin]
//                  [--load-eeprom FILE.bin] [--dump-eeprom FILE.bin]
//                  [--sysfs-root DIR [--usb-path B-P[.P...]] [--serial TEXT]
//                   [--bootloader-serial TEXT]] [--fault KIND:N] [--verbose]
//
//   --link             the application's port: a symbolic link to its pty, made at start and
//                      again whenever the application comes back on the bus (a stale link is
//                      replaced, anything else at PATH is refused); removed whenever the device
//                      leaves the bus, and on exit.
//   --bootloader-link  where the bootloader's port appears after a reset, as when the host still
//                      holds the old name (ttyACM1 beside ttyACM0); default: PATH again.
//   --mcu              the chip (default atmega32u4: 32 KiB flash, 4 KiB boot section from
//                      0x7000; atmega16u4: 16 KiB, boot section from 0x3000).
//   --enumerate-ms     how long the device is off the bus at a reset or when the bootloader
//                      leaves, until its next port appears (default 700).
//   --busy-ms          for that long after the bootloader's port appears, another process
//                      ("port-probe") has it open and holds an exclusive flock on it, as a modem
//                      manager's probe does: a host's flock(LOCK_EX | LOCK_NB) fails meanwhile
//                      (default 0: nobody).
//   --probe-ms         for that long after the bootloader's port appears, another process
//                      ("modem-probe") has it open as a modem manager's probe of a new ttyACM
//                      does: it takes the port for itself alone (TIOCEXCL: any open but root's
//                      fails with EBUSY), writes "AT\r" and reads the answer (default 0: nobody).
//                      Caterina takes the three bytes for 'A' and an address: it answers '\r'
//                      and its address is 0xA81A (word 0x540D) until the host sets one; its
//                      timeout goes on counting. With --busy-ms too, both processes hold it.
//   --timeout-ms       the bootloader's timeout (default 8000, at least 500).
//   --load-flash       preload the application flash from a binary file (from address 0).
//   --dump-flash       on exit, write the application flash (0 up to the boot section) here.
//   --load-eeprom      preload the EEPROM from a binary file (from address 0; the rest erased).
//   --dump-eeprom      on exit, write the whole EEPROM here.
//   --sysfs-root       lay out under DIR what sysfs and udev show of the board's USB device while
//                      it is on the bus, for a host that reads a port's identity there (tarvik,
//                      with TARVIK_SYSFS_ROOT and TARVIK_DEV_ROOT set to DIR). PATH and PATH2
//                      must then be DIR/dev/NAME, NAME being the tty's name (ttyACM0). Boards
//                      may share DIR, each at a USB path of its own.
//   --usb-path         where the board sits, as the kernel names it: the bus, '-', then the
//                      port on each hub from the root hub on, joined by '.' (default 1-1).
//   --serial           the serial number the application's USB device gives (default none).
//   --bootloader-serial  the bootloader's (default none, as Caterina gives none).
//   --fault            what goes wrong at the Nth flash block ('B' with 'F') the bootloader is
//                      given since the board started, once (later ones go well), as it can on a
//                      real board:
//                        silent      the block is written and answered, then the bootloader
//                                    falls silent: it takes nothing more from the host and
//                                    answers nothing (a stalled endpoint), while its timeout
//                                    goes on counting, so that it leaves when that runs out;
//                        bad-answer  the block is written, but answered '?', not '\r';
//                        stuck-page  the page does not take the block (a worn page): its erase
//                                    and write leave it as it was, in their time, and the block
//                                    is answered '\r';
//                        reset       the chip resets as the block arrives, before it is written,
//                                    as by the reset button (a brown-out, a cable knocked): the
//                                    device leaves the bus and the bootloader starts again.
//   --verbose          trace the bus, the host's opens and closes, the touch, resets and every
//                      bootloader command on stderr.
//
// Interface for tests and scripts:
//   - Ready: once the first port exists, the board prints PATH and a newline on stdout, then
//     closes stdout: nothing else ever goes there.
//   - Power-on: with an application in flash (flash word 0 not erased) the application runs at
//     once, else the bootloader; either's port is at PATH, without a holder.
//   - A port is a new pty each time, set up as a fresh ttyACM node: raw, 9600 baud, 8N1, HUPCL.
//   - The tree (--sysfs-root): as a port appears, first the kernel's part: the device's folder
//     DIR/sys/devices/pci0000:00/0000:00:14.0/usbB/[the hubs' folders/]B-P with idVendor,
//     idProduct (2341:8036 the application, 2341:0036 the bootloader), manufacturer ("Arduino
//     LLC"), product ("Arduino Leonardo"), serial (if any), busnum and devpath; its interface
//     B-P:1.0 (bInterfaceNumber 00, bInterfaceClass 02); the tty B-P:1.0/tty/NAME with its
//     device link; DIR/sys/class/tty/NAME. Then the node (the link at PATH or PATH2), then
//     udev's part, for a device with a serial number:
//     DIR/dev/serial/by-id/usb-Arduino_LLC_Arduino_Leonardo_SERIAL-if00. As the device leaves
//     the bus: the node, the class link, the tty, the interface and the device's folder, then
//     the by-id link; the hubs' folders stay. A tty name another board's device has in the tree
//     is not taken: a port under that name appears only once it is free (at start-up the board
//     refuses it).
//   - The host's driver: the first open raises DTR; the last close lowers it if the port's
//     settings have HUPCL (the default, which cfmakeraw keeps), else DTR stays up. The rate is
//     read from the master side (TCGETS2, so rates set with BOTHER count too).
//   - The application sends "Leonardo app: N bytes of flash, CRC-32 0xXXXXXXXX\r\n" every 500 ms
//     while the host has its port open (the first at its start, if the port is open then); N is
//     the application flash up to its last byte that is not 0xFF, the CRC the usual CRC-32 of
//     those bytes. It echoes every byte it receives.
//   - The touch: DTR lowered while the host's rate is 1200 baud arms a 120 ms watchdog; DTR
//     raised again before it runs out (an open) disarms it. When it runs out the chip resets
//     into the bootloader: the device leaves the bus (the link goes, the pty closes, so the
//     host's descriptor hangs up: reads give 0, writes fail) and after --enumerate-ms the
//     bootloader's port appears at PATH2.
//   - SIGUSR1: press the reset button: the device leaves the bus, the bootloader's port appears
//     at PATH2 after --enumerate-ms, whatever ran before.
//   - The bootloader: Caterina's commands S s V p a A b B g E e L P T t r F N Q C c m R D d l
//     (27 is ignored, anything else answered '?'), signature 1E 95 87 (1E 94 88 on the
//     atmega16u4) sent in reverse by 's', "CATERIN" for 'S', 128-byte pages, word addresses.
//     What the host writes reaches it in 16-byte packets: every read the board makes of the
//     master is cut into full packets and a short last one; a command may span packets, and
//     after each command the rest of the packet it ended in is discarded. So commands must go
//     one per write, each after the answer to the one before.
//   - 'B' erases the page at the current address (4 ms), fills it and writes it (4 ms) before
//     it answers '\r'; a write only clears bits. The boot section is locked (lock bits 0x2F,
//     which 'r' reads as 0xEF): an erase or write aimed at it does nothing and takes no time.
//     Fuses as the Leonardo's: 'F' 0xFF, 'N' 0xD8, 'Q' 0xFB (burnt as 0xCB: the four bits the
//     chip lacks read as 1). EEPROM bytes take 3.4 ms each to write.
//   - The timeout: while an application is present, the bootloader counts the time outside its
//     'B' and 'g' commands; each of those starts the count again; 'E' sets it 500 ms short of
//     the end. When the count passes --timeout-ms, the device leaves the bus, the application
//     starts, and its port appears at PATH after --enumerate-ms. Without an application the
//     bootloader stays.
//   - SIGTERM / SIGINT: stop, write the --dump-flash and --dump-eeprom files, remove the links,
//     and print on stderr how many bytes from the host were discarded, e.g. "leonardo-board: 3
//     bytes from the host were discarded (after a command: 3, at a detach: 0)"; exit status 0.
//     Status 1 means a setup failure (bad option, unreadable image, pty, link or file error).

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "BoardImage.h"
#include "UsbCdcPort.h"

namespace
{

struct ChipModel
{
    const char* name;
    uint32_t flashSize;
    uint32_t bootStart; // the boot section runs from here to the end of the flash
    uint16_t pageSize;
    uint16_t eepromSize;
    uint8_t signature[3]; // in the datasheet's order
};

const ChipModel kChips[] = {
    {"atmega32u4", 0x8000, 0x7000, 128, 1024, {0x1e, 0x95, 0x87}},
    {"atmega16u4", 0x4000, 0x3000, 128, 512, {0x1e, 0x94, 0x88}},
};

// The Leonardo's fuses and lock bits as the bootloader is burnt (0xff, 0xd8, 0xcb, lock 0x2f):
// BLB1 = 10 keeps SPM out of the boot section. The bits the chip does not have read as
// unprogrammed: the two top lock bits, and the top four of the extended fuse, which holds only
// HWBE and BODLEVEL.
const uint8_t kLowFuse = 0xff;
const uint8_t kHighFuse = 0xd8;
const uint8_t kExtendedFuse = 0xfb;
const uint8_t kShippedLockBits = 0xef;
const uint8_t kSpmWritesApplication = 0x04; // BLB01
const uint8_t kSpmWritesBoot = 0x10;        // BLB11

const int64_t kMs = 1000000;
const int64_t kFlashBusyNs = 4 * kMs;       // a page erase, and a page write
const int64_t kEepromWriteNs = 3400000;     // one EEPROM byte
const int kTimeoutPeriodMs = 8000;          // Caterina's TIMEOUT_PERIOD
const int kLeaveAfterExitMs = 500;          // what 'E' leaves of it
const int64_t kTouchWatchdogNs = 120 * kMs; // the application's WDTO_120MS
const int64_t kProofIntervalNs = 500 * kMs;
const unsigned kTouchBaud = 1200;

// Caterina's answers.
const char kSoftwareIdentifier[] = "CATERIN"; // the first 7 of "CATERINA", as it sends them
const uint8_t kVersionMajor = 1;
const uint8_t kVersionMinor = 0;
const uint8_t kPartCode = 0x44; // the ATmega128's, for AVRProg
const uint8_t kEscape = 27;

// The devices the host sees: the sketch's (the Arduino core's descriptors) and Caterina's, which
// gives no serial number.
const UsbDescriptor kApplicationDevice = {0x2341, 0x8036, "Arduino LLC", "Arduino Leonardo", ""};
const UsbDescriptor kBootloaderDevice = {0x2341, 0x0036, "Arduino LLC", "Arduino Leonardo", ""};

// --fault: what goes wrong, at which flash block.
enum class FaultKind
{
    None,
    Silent,
    BadAnswer,
    StuckPage,
    Reset,
};

struct Fault
{
    FaultKind kind = FaultKind::None;
    int atBlock = 0; // counted from 1
};

struct Options
{
    const ChipModel* chip = &kChips[0];
    std::string link;
    std::string bootloaderLink;
    int enumerateMs = 700;
    PortHolders bootloaderHolders;
    int timeoutMs = kTimeoutPeriodMs;
    std::string loadFlash;
    std::string dumpFlash;
    std::string loadEeprom;
    std::string dumpEeprom;
    std::string sysfsRoot;
    std::string usbPath;
    std::string serial;
    std::string bootloaderSerial;
    Fault fault;
};

bool gVerbose = false;
int64_t gStartNs = 0;
volatile sig_atomic_t gStopRequested = 0;
volatile sig_atomic_t gResetRequested = 0;
sigset_t gWaitMask; // the signal mask while the board waits: the board's signals let through

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...)
{
    if (!gVerbose)
        return;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "leonardo-board: %9.3f ms: ", (MonotonicNs() - gStartNs) / 1e6);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("leonardo-board: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < size; i++)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// ---- the memories --------------------------------------------------------------------------

// The flash as the chip's self-programming sees it. Addresses are byte addresses; the chip
// ignores the bits above its flash, so they wrap.
class Flash
{
  public:
    explicit Flash(const ChipModel& chip)
        : m_chip(chip), m_bytes(chip.flashSize, 0xff), m_buffer(chip.pageSize / 2, 0xffff),
          m_loaded(chip.pageSize / 2, false)
    {
    }

    std::vector<uint8_t>& bytes() { return m_bytes; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    uint8_t read(uint32_t address) const { return m_bytes[address & (m_chip.flashSize - 1)]; }
    // Caterina and the application's start both take an erased word 0 for no application.
    bool applicationPresent() const { return m_bytes[0] != 0xff || m_bytes[1] != 0xff; }

    // Each of these is false when the lock bits kept it from happening.
    bool erasePage(uint32_t address)
    {
        uint32_t page = pageOf(address);
        if (!spmMayWrite(page))
            return refused("erase", page);
        std::fill(m_bytes.begin() + page, m_bytes.begin() + page + m_chip.pageSize, 0xff);
        Trace("page erase at 0x%04x", page);
        return true;
    }

    // A word of the temporary buffer takes only the first value loaded into it since the buffer
    // was last cleared.
    void fillBuffer(uint32_t address, uint16_t word)
    {
        size_t index = (address & (m_chip.pageSize - 1)) / 2;
        if (m_loaded[index])
            return;
        m_buffer[index] = word;
        m_loaded[index] = true;
    }

    // A write only clears bits: a page that was not erased keeps its zeros.
    bool writePage(uint32_t address)
    {
        uint32_t page = pageOf(address);
        if (!spmMayWrite(page))
            return refused("write", page);
        for (size_t word = 0; word < m_buffer.size(); word++)
        {
            m_bytes[page + 2 * word] &= static_cast<uint8_t>(m_buffer[word]);
            m_bytes[page + 2 * word + 1] &= static_cast<uint8_t>(m_buffer[word] >> 8);
        }
        Trace("page write at 0x%04x", page);
        clearBuffer();
        return true;
    }

    // After a page write, and when the host's code re-enables the RWW section.
    void clearBuffer()
    {
        std::fill(m_buffer.begin(), m_buffer.end(), 0xffff);
        std::fill(m_loaded.begin(), m_loaded.end(), false);
    }

    uint8_t lockBits() const { return m_lockBits; }
    // SPM programs the lock bits that are 0 in `r0`; nothing unprograms them.
    void programLockBits(uint8_t r0)
    {
        m_lockBits &= static_cast<uint8_t>(r0 | 0xc0);
        Trace("lock bits now 0x%02x", m_lockBits);
    }

  private:
    uint32_t pageOf(uint32_t address) const
    {
        return address & (m_chip.flashSize - 1) & ~static_cast<uint32_t>(m_chip.pageSize - 1);
    }
    bool spmMayWrite(uint32_t page) const
    {
        return m_lockBits & (page >= m_chip.bootStart ? kSpmWritesBoot : kSpmWritesApplication);
    }
    bool refused(const char* what, uint32_t page) const
    {
        Trace("page %s at 0x%04x refused: the lock bits keep that section", what, page);
        return false;
    }

    const ChipModel& m_chip;
    std::vector<uint8_t> m_bytes;
    std::vector<uint16_t> m_buffer;
    std::vector<bool> m_loaded;
    uint8_t m_lockBits = kShippedLockBits;
};

// ---- the chip ------------------------------------------------------------------------------

// Whatever the firmware was doing when the chip resets or the board stops is abandoned, as the
// CPU abandons it.
struct Interrupted
{
};
struct BoardFailure
{
    std::string reason;
};

enum class ResetCause
{
    PowerOn,
    External,
    Watchdog,
};

struct Discards
{
    size_t afterCommand = 0; // the rest of a packet after a bootloader command
    size_t atDetach = 0;     // what the device had not taken when it left the bus
};

// What the firmware runs on: the memories, the USB port, time, and the reset line.
class Chip
{
  public:
    explicit Chip(const Options& options)
        : model(*options.chip), options(options), flash(model), eeprom(model.eepromSize, 0xff),
          port([](const std::string& line) { Trace("%s", line.c_str()); })
    {
    }

    // Waits for the bus until `deadlineNs` or until something arrived.
    void serve(int64_t deadlineNs)
    {
        checkInterrupt();
        std::string error;
        if (!port.serve(deadlineNs, &gWaitMask, error))
            throw BoardFailure{error};
        checkInterrupt();
    }

    // Busy for `ns`, as in an SPM or EEPROM busy-wait; the bus goes on meanwhile.
    void spend(int64_t ns)
    {
        int64_t until = MonotonicNs() + ns;
        while (MonotonicNs() < until)
            serve(until);
    }

    void leaveBus() { discards.atDetach += port.detach(); }

    const ChipModel& model;
    const Options& options;
    Flash flash;
    std::vector<uint8_t> eeprom;
    UsbCdcPort port;
    Discards discards;
    // The flash blocks the bootloader has been given since the start, for --fault.
    int flashBlocks = 0;

    // The fault that strikes at the flash block just begun; None for any other.
    FaultKind faultNow() const
    {
        return flashBlocks == options.fault.atBlock ? options.fault.kind : FaultKind::None;
    }

  private:
    static void checkInterrupt()
    {
        if (gStopRequested || gResetRequested)
            throw Interrupted();
    }
};

// ---- the bootloader ------------------------------------------------------------------------

// Timer 1's millisecond tick: it counts Timeout up while its interrupt is enabled and an
// application is present. Kept as the time counted so far.
class TimeoutCount
{
  public:
    void set(int ms, int64_t nowNs)
    {
        m_countedNs = static_cast<int64_t>(ms) * kMs;
        m_sinceNs = nowNs;
    }
    // `counting`: whether the tick counts from now on; it counted as said before until now.
    void advance(int64_t nowNs, bool counting)
    {
        if (m_counting)
            m_countedNs += nowNs - m_sinceNs;
        m_sinceNs = nowNs;
        m_counting = counting;
    }
    bool past(int periodMs) const { return m_countedNs > static_cast<int64_t>(periodMs) * kMs; }
    // When the count passes `periodMs` at this pace; far away while it does not count.
    int64_t endNs(int periodMs) const
    {
        if (!m_counting)
            return std::numeric_limits<int64_t>::max() / 2;
        return m_sinceNs + static_cast<int64_t>(periodMs) * kMs - m_countedNs + 1;
    }

  private:
    int64_t m_countedNs = 0;
    int64_t m_sinceNs = 0;
    bool m_counting = false;
};

// Caterina: its main loop, CDC_Task and its endpoint handling, as its source has them.
class Caterina
{
  public:
    explicit Caterina(Chip& chip) : m_chip(chip), m_port(chip.port) {}
    // What the endpoint's bank still held is lost with the device.
    ~Caterina()
    {
        if (m_bankFull)
            m_chip.discards.atDetach += m_bank.size() - m_bankRead;
    }
    Caterina(const Caterina&) = delete;
    Caterina& operator=(const Caterina&) = delete;

    // Runs until the timeout; then the device leaves the bus and the application is to start.
    void run()
    {
        Trace("the bootloader runs (timeout %d ms%s)", period(),
              m_chip.flash.applicationPresent() ? "" : ", not counted: no application");
        m_timeout.set(0, MonotonicNs());
        tick();
        while (true)
        {
            m_port.takeLineStates(); // Caterina keeps the line coding and ignores DTR
            if (!m_silent)
                cdcTask();
            tick();
            if (m_timeout.past(period()))
                break;
            if (m_silent || !outReceived())
                m_chip.serve(m_timeout.endNs(period()));
        }
        Trace("the bootloader times out and starts the application");
    }

  private:
    int period() const { return m_chip.options.timeoutMs; }

    void tick()
    {
        m_timeout.advance(MonotonicNs(), m_timerOn && m_chip.flash.applicationPresent());
    }

    void setTimer(bool on)
    {
        tick();
        m_timerOn = on;
        tick();
    }

    // ---- the endpoints

    // Endpoint_IsOUTReceived on the OUT endpoint: the host's next packet is in the bank.
    bool outReceived()
    {
        if (!m_bankFull && m_port.havePacket())
        {
            m_bank = m_port.takePacket();
            m_bankRead = 0;
            m_bankFull = true;
        }
        return m_bankFull;
    }

    // Endpoint_ClearOUT: the bank is handed back to the host, with whatever is left in it.
    void clearOut()
    {
        if (!m_bankFull)
            return;
        size_t rest = m_bank.size() - m_bankRead;
        if (rest > 0)
        {
            m_chip.discards.afterCommand += rest;
            Trace("%zu byte%s of the packet discarded after the command", rest,
                  rest == 1 ? "" : "s");
        }
        m_bankFull = false;
    }

    // Endpoint_ClearIN, then the wait until the host has taken the packet.
    void clearIn()
    {
        m_port.send(m_in.data(), m_in.size());
        m_in.clear();
        while (m_port.sending())
            m_chip.serve(MonotonicNs() + 1000 * kMs);
    }

    uint8_t fetchNextCommandByte()
    {
        while (!m_bankFull || m_bankRead == m_bank.size())
        {
            clearOut();
            while (!outReceived())
                m_chip.serve(MonotonicNs() + 1000 * kMs);
        }
        return m_bank[m_bankRead++];
    }

    void writeNextResponseByte(uint8_t response)
    {
        if (m_in.size() == UsbCdcPort::kPacketSize)
            clearIn();
        m_in.push_back(response);
    }

    // The end of CDC_Task: the answer goes out, and the rest of the command's packet is
    // dropped.
    void finishCommand()
    {
        clearIn();
        clearOut();
    }

    // ---- the memories, with the time they take

    void pageErase(uint32_t address)
    {
        if (address == m_stuckPage)
        {
            Trace("--fault: the page at 0x%04x does not erase", address);
            m_chip.spend(kFlashBusyNs);
            return;
        }
        if (m_chip.flash.erasePage(address))
            m_chip.spend(kFlashBusyNs);
    }

    void pageWrite(uint32_t address)
    {
        if (address == m_stuckPage)
        {
            Trace("--fault: the page at 0x%04x does not take its write", address);
            m_chip.flash.clearBuffer();
            m_chip.spend(kFlashBusyNs);
            return;
        }
        if (m_chip.flash.writePage(address))
            m_chip.spend(kFlashBusyNs);
    }

    uint8_t& eepromCell(uint32_t address)
    {
        return m_chip.eeprom[address & (m_chip.model.eepromSize - 1)];
    }

    // eeprom_read_byte and eeprom_write_byte wait for a write still under way.
    void waitForEeprom()
    {
        int64_t left = m_eepromBusyUntilNs - MonotonicNs();
        if (left > 0)
            m_chip.spend(left);
    }

    uint8_t eepromRead(uint32_t address)
    {
        waitForEeprom();
        return eepromCell(address);
    }

    void eepromWrite(uint32_t address, uint8_t value)
    {
        waitForEeprom();
        eepromCell(address) = value;
        m_eepromBusyUntilNs = MonotonicNs() + kEepromWriteNs;
    }

    // ---- the commands

    void readWriteMemoryBlock(uint8_t command)
    {
        uint16_t blockSize = static_cast<uint16_t>(fetchNextCommandByte() << 8);
        blockSize |= fetchNextCommandByte();
        char memoryType = static_cast<char>(fetchNextCommandByte());
        if (memoryType != 'E' && memoryType != 'F')
        {
            writeNextResponseByte('?');
            return;
        }
        Trace("'%c' %u bytes of %s at 0x%04x", command, blockSize,
              memoryType == 'F' ? "flash" : "EEPROM", m_currAddress);
        setTimer(false);
        if (command == 'g')
            readBlock(blockSize, memoryType);
        else
            writeBlock(blockSize, memoryType);
        setTimer(true);
    }

    void readBlock(uint16_t blockSize, char memoryType)
    {
        m_chip.flash.clearBuffer(); // boot_rww_enable
        bool highByte = false;
        while (blockSize--)
        {
            if (memoryType == 'F')
            {
                writeNextResponseByte(m_chip.flash.read(m_currAddress | highByte));
                if (highByte)
                    m_currAddress += 2;
                highByte = !highByte;
            }
            else
            {
                writeNextResponseByte(eepromRead(m_currAddress >> 1));
                m_currAddress += 2;
            }
        }
    }

    void writeBlock(uint16_t blockSize, char memoryType)
    {
        uint32_t pageStartAddress = m_currAddress;
        bool highByte = false;
        uint8_t lowByte = 0;
        FaultKind fault = FaultKind::None;
        if (memoryType == 'F')
        {
            m_chip.flashBlocks++;
            fault = m_chip.faultNow();
            if (fault == FaultKind::Reset)
            {
                Trace("--fault: the chip resets at flash block %d", m_chip.flashBlocks);
                gResetRequested = 1;
                throw Interrupted();
            }
            if (fault == FaultKind::StuckPage)
                m_stuckPage = pageStartAddress;
            pageErase(pageStartAddress);
        }
        while (blockSize--)
        {
            if (memoryType == 'F')
            {
                if (highByte)
                {
                    uint16_t high = fetchNextCommandByte();
                    m_chip.flash.fillBuffer(m_currAddress,
                                            static_cast<uint16_t>(high << 8 | lowByte));
                    m_currAddress += 2;
                }
                else
                {
                    lowByte = fetchNextCommandByte();
                }
                highByte = !highByte;
            }
            else
            {
                eepromWrite(m_currAddress >> 1, fetchNextCommandByte());
                m_currAddress += 2;
            }
        }
        if (memoryType == 'F')
            pageWrite(pageStartAddress);
        m_stuckPage = kNoPage;
        if (fault == FaultKind::Silent)
        {
            Trace("--fault: the bootloader falls silent after flash block %d", m_chip.flashBlocks);
            m_silent = true;
        }
        writeNextResponseByte(fault == FaultKind::BadAnswer ? '?' : '\r');
    }

    void chipErase()
    {
        for (uint32_t address = 0; address < m_chip.model.bootStart;
             address += m_chip.model.pageSize)
        {
            pageErase(address);
            pageWrite(address);
        }
        writeNextResponseByte('\r');
    }

    void writeAll(const uint8_t* bytes, size_t count)
    {
        for (size_t i = 0; i < count; i++)
            writeNextResponseByte(bytes[i]);
    }

    // One command: its bytes, what it does and its answer.
    void runCommand(uint8_t command)
    {
        const ChipModel& chip = m_chip.model;
        Flash& flash = m_chip.flash;
        switch (command)
        {
        case 'E':
            // Nearly the whole timeout gone: the bootloader leaves soon after its answer.
            m_timeout.set(period() - kLeaveAfterExitMs, MonotonicNs());
            flash.clearBuffer();
            writeNextResponseByte('\r');
            Trace("'E': the bootloader leaves in %d ms", kLeaveAfterExitMs);
            break;
        case 'T':
            fetchNextCommandByte();
            writeNextResponseByte('\r');
            break;
        case 'L':
        case 'P':
            writeNextResponseByte('\r');
            break;
        case 't':
            writeNextResponseByte(kPartCode);
            writeNextResponseByte(0x00);
            break;
        case 'a':
            writeNextResponseByte('Y');
            break;
        case 'A':
            m_currAddress = static_cast<uint32_t>(fetchNextCommandByte()) << 9;
            m_currAddress |= static_cast<uint32_t>(fetchNextCommandByte()) << 1;
            writeNextResponseByte('\r');
            Trace("'A': address 0x%04x", m_currAddress);
            break;
        case 'p':
            writeNextResponseByte('S');
            break;
        case 'S':
            writeAll(reinterpret_cast<const uint8_t*>(kSoftwareIdentifier), 7);
            break;
        case 'V':
            writeNextResponseByte('0' + kVersionMajor);
            writeNextResponseByte('0' + kVersionMinor);
            break;
        case 's':
            writeNextResponseByte(chip.signature[2]);
            writeNextResponseByte(chip.signature[1]);
            writeNextResponseByte(chip.signature[0]);
            break;
        case 'e':
            Trace("'e': chip erase");
            chipErase();
            break;
        case 'l':
            flash.programLockBits(static_cast<uint8_t>(~fetchNextCommandByte()));
            writeNextResponseByte('\r');
            break;
        case 'r':
            writeNextResponseByte(flash.lockBits());
            break;
        case 'F':
            writeNextResponseByte(kLowFuse);
            break;
        case 'N':
            writeNextResponseByte(kHighFuse);
            break;
        case 'Q':
            writeNextResponseByte(kExtendedFuse);
            break;
        case 'b':
            writeNextResponseByte('Y');
            writeNextResponseByte(static_cast<uint8_t>(chip.pageSize >> 8));
            writeNextResponseByte(static_cast<uint8_t>(chip.pageSize & 0xff));
            break;
        case 'B':
        case 'g':
            m_timeout.set(0, MonotonicNs());
            readWriteMemoryBlock(command);
            break;
        case 'C':
            flash.fillBuffer(m_currAddress, fetchNextCommandByte());
            writeNextResponseByte('\r');
            break;
        case 'c':
            flash.fillBuffer(m_currAddress | 1, fetchNextCommandByte());
            m_currAddress += 2;
            writeNextResponseByte('\r');
            break;
        case 'm':
            pageWrite(m_currAddress);
            writeNextResponseByte('\r');
            break;
        case 'R':
            writeNextResponseByte(flash.read(m_currAddress + 1));
            writeNextResponseByte(flash.read(m_currAddress));
            break;
        case 'D':
            eepromWrite(m_currAddress >> 1, fetchNextCommandByte());
            m_currAddress += 2;
            writeNextResponseByte('\r');
            break;
        case 'd':
            writeNextResponseByte(eepromRead(m_currAddress >> 1));
            m_currAddress += 2;
            break;
        case kEscape:
            break;
        default:
            Trace("command 0x%02x unknown: '?'", command);
            writeNextResponseByte('?');
        }
    }

    void cdcTask()
    {
        if (!outReceived())
            return;
        tick();
        runCommand(fetchNextCommandByte());
        finishCommand();
    }

    Chip& m_chip;
    UsbCdcPort& m_port;
    uint32_t m_currAddress = 0; // a byte address
    TimeoutCount m_timeout;
    bool m_timerOn = true; // timer 1's interrupt, off during 'B' and 'g'
    int64_t m_eepromBusyUntilNs = 0;
    UsbCdcPort::Packet m_bank; // the OUT endpoint's bank and how far it has been read
    size_t m_bankRead = 0;
    bool m_bankFull = false;
    std::vector<uint8_t> m_in; // the IN endpoint's bank
    // --fault
    static const uint32_t kNoPage = UINT32_MAX;
    uint32_t m_stuckPage = kNoPage; // the page whose erase and write do nothing
    bool m_silent = false;          // nothing more is taken from the host, nor answered
};

// ---- the application -----------------------------------------------------------------------

std::string ProofLine(const Chip& chip)
{
    const std::vector<uint8_t>& flash = chip.flash.bytes();
    size_t used = chip.model.bootStart;
    while (used > 0 && flash[used - 1] == 0xff)
        used--;
    char line[96];
    snprintf(line, sizeof line, "Leonardo app: %zu bytes of flash, CRC-32 0x%08X\r\n", used,
             Crc32(flash.data(), used));
    return line;
}

// The application: a sketch on the Arduino core's USB code, which prints its proof line every
// 500 ms while the host has the port open, echoes what it receives, and answers the touch.
class Sketch
{
  public:
    explicit Sketch(Chip& chip) : m_chip(chip), m_port(chip.port), m_proof(ProofLine(chip)) {}

    // Runs until the touch's watchdog resets the chip.
    void run()
    {
        Trace("the application runs: %.*s", static_cast<int>(m_proof.size() - 2), m_proof.c_str());
        int64_t nextProof = MonotonicNs();
        while (true)
        {
            for (const LineState& state : m_port.takeLineStates())
                controlLineState(state);
            echo();
            int64_t now = MonotonicNs();
            if (m_armed && now >= m_watchdogNs)
                break;
            if (now >= nextProof)
            {
                if (m_port.hostHasPort())
                    m_port.send(reinterpret_cast<const uint8_t*>(m_proof.data()), m_proof.size());
                nextProof += kProofIntervalNs;
            }
            m_chip.serve(m_armed ? std::min(nextProof, m_watchdogNs) : nextProof);
        }
        Trace("the touch's watchdog resets the chip");
    }

  private:
    // CDC_Setup's SET_CONTROL_LINE_STATE: DTR lowered at 1200 baud arms the watchdog; any other
    // line state disarms one that was armed.
    void controlLineState(const LineState& state)
    {
        if (state.baud == kTouchBaud && !state.dtr)
        {
            m_armed = true;
            m_watchdogNs = MonotonicNs() + kTouchWatchdogNs;
            Trace("DTR low at 1200 baud: the watchdog is armed");
        }
        else if (m_armed)
        {
            m_armed = false;
            Trace("DTR %s at %u baud: the watchdog is disarmed", state.dtr ? "high" : "low",
                  state.baud);
        }
    }

    void echo()
    {
        while (m_port.havePacket())
        {
            UsbCdcPort::Packet packet = m_port.takePacket();
            if (m_port.hostHasPort())
                m_port.send(packet.data(), packet.size());
        }
    }

    Chip& m_chip;
    UsbCdcPort& m_port;
    std::string m_proof;
    bool m_armed = false;
    int64_t m_watchdogNs = 0;
};

// ---- the board -----------------------------------------------------------------------------

enum class Firmware
{
    Application,
    Bootloader,
};

// Caterina's start: an external reset, or the touch's watchdog (it leaves the boot key), enter
// the bootloader; a power-on starts the application if there is one.
Firmware FirmwareAfter(ResetCause cause, const Flash& flash)
{
    if (cause == ResetCause::PowerOn && flash.applicationPresent())
        return Firmware::Application;
    return Firmware::Bootloader;
}

// How the firmware's port appears: under which name, as which device, held by whom.
Enumeration PortOf(Firmware firmware, const Options& options)
{
    if (firmware == Firmware::Application)
    {
        UsbDescriptor device = kApplicationDevice;
        device.serial = options.serial;
        return {options.link, device, {}};
    }
    UsbDescriptor device = kBootloaderDevice;
    device.serial = options.bootloaderSerial;
    return {options.bootloaderLink.empty() ? options.link : options.bootloaderLink, device,
            options.bootloaderHolders};
}

void EnumerateLater(Chip& chip, Firmware firmware)
{
    chip.port.attachAt(MonotonicNs() + static_cast<int64_t>(chip.options.enumerateMs) * kMs,
                       PortOf(firmware, chip.options));
}

// The chip resets: it leaves the bus at once, and its next firmware's port appears once the host
// has enumerated it.
Firmware Reset(Chip& chip, ResetCause cause)
{
    Trace("reset (%s)", cause == ResetCause::External ? "the reset button" : "the watchdog");
    chip.leaveBus();
    Firmware next = FirmwareAfter(cause, chip.flash);
    EnumerateLater(chip, next);
    return next;
}

// The bootloader's leave: USB_Detach, then the jump to the application, without a reset.
Firmware StartApplication(Chip& chip)
{
    chip.leaveBus();
    EnumerateLater(chip, Firmware::Application);
    return Firmware::Application;
}

Firmware RunFirmware(Chip& chip, Firmware firmware)
{
    if (firmware == Firmware::Bootloader)
    {
        Caterina(chip).run();
        return StartApplication(chip);
    }
    Sketch(chip).run();
    return Reset(chip, ResetCause::Watchdog);
}

// Until SIGTERM; false on a failure of the bus.
bool Run(Chip& chip, Firmware firmware)
{
    while (true)
    {
        try
        {
            firmware = RunFirmware(chip, firmware);
        }
        catch (const Interrupted&)
        {
            if (gStopRequested)
                return true;
            gResetRequested = 0;
            firmware = Reset(chip, ResetCause::External);
        }
        catch (const BoardFailure& failure)
        {
            Fail("%s", failure.reason.c_str());
            return false;
        }
    }
}

// ---- start-up ------------------------------------------------------------------------------

void OnStopSignal(int)
{
    gStopRequested = 1;
}
void OnResetSignal(int)
{
    gResetRequested = 1;
}

// The board's signals only arrive while it waits, so that a flag is never missed between its
// look at the flags and its wait.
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
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &gWaitMask);
    sigdelset(&gWaitMask, SIGTERM);
    sigdelset(&gWaitMask, SIGINT);
    sigdelset(&gWaitMask, SIGUSR1);
}

void Usage()
{
    fprintf(stderr,
            "usage: leonardo-board --link PATH [--bootloader-link PATH2]\n"
            "                      [--mcu atmega32u4|atmega16u4] [--enumerate-ms MS]\n"
            "                      [--busy-ms MS] [--probe-ms MS] [--timeout-ms MS]\n"
            "                      [--load-flash FILE.bin] [--dump-flash FILE.bin]\n"
            "                      [--load-eeprom FILE.bin] [--dump-eeprom FILE.bin]\n"
            "                      [--sysfs-root DIR [--usb-path B-P[.P...]] [--serial TEXT]\n"
            "                       [--bootloader-serial TEXT]] [--fault KIND:N] [--verbose]\n");
}

const ChipModel* FindChip(const char* name)
{
    for (const ChipModel& chip : kChips)
        if (strcmp(chip.name, name) == 0)
            return &chip;
    return nullptr;
}

bool ParseMs(const char* option, const char* text, int low, int& value)
{
    char* end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number < low || number > 3600000)
    {
        Fail("--%s takes whole milliseconds from %d to 3600000: %s", option, low, text);
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

bool CheckUsbPath(const std::string& usbPath)
{
    if (UsbDeviceTree::ValidUsbPath(usbPath))
        return true;
    Fail("--usb-path takes a bus and its ports as the kernel names them (1-4, 1-2.3): %s",
         usbPath.c_str());
    return false;
}

bool CheckSerial(const char* option, const std::string& serial)
{
    if (UsbDeviceTree::ValidSerial(serial))
        return true;
    Fail("--%s takes 1 to 126 printable ASCII characters: %s", option, serial.c_str());
    return false;
}

// "silent:3": the kind, and the flash block it strikes at.
bool ParseFault(const char* text, Fault& fault)
{
    static const struct
    {
        const char* name;
        FaultKind kind;
    } kKinds[] = {{"silent", FaultKind::Silent},
                  {"bad-answer", FaultKind::BadAnswer},
                  {"stuck-page", FaultKind::StuckPage},
                  {"reset", FaultKind::Reset}};
    const char* colon = strchr(text, ':');
    for (const auto& kind : kKinds)
    {
        size_t length = strlen(kind.name);
        if (colon == text + length && strncmp(text, kind.name, length) == 0)
        {
            char* end = nullptr;
            errno = 0;
            long block = strtol(colon + 1, &end, 10);
            if (errno == 0 && end != colon + 1 && *end == '\0' && block >= 1 && block <= 65535)
            {
                fault = {kind.kind, static_cast<int>(block)};
                return true;
            }
        }
    }
    Fail("--fault takes silent, bad-answer, stuck-page or reset, ':' and a block from 1: %s", text);
    return false;
}

// What a device in a tree is told only makes sense with a tree.
bool TreeOptionsFit(const Options& options)
{
    bool describesDevice =
        !options.usbPath.empty() || !options.serial.empty() || !options.bootloaderSerial.empty();
    if (options.sysfsRoot.empty() && describesDevice)
    {
        Fail("--usb-path, --serial and --bootloader-serial need --sysfs-root");
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    static const option kLongOptions[] = {
        {"link", required_argument, nullptr, 'l'},
        {"bootloader-link", required_argument, nullptr, 'b'},
        {"mcu", required_argument, nullptr, 'c'},
        {"enumerate-ms", required_argument, nullptr, 'e'},
        {"busy-ms", required_argument, nullptr, 'u'},
        {"probe-ms", required_argument, nullptr, 'p'},
        {"timeout-ms", required_argument, nullptr, 't'},
        {"load-flash", required_argument, nullptr, 'i'},
        {"dump-flash", required_argument, nullptr, 'o'},
        {"load-eeprom", required_argument, nullptr, 'I'},
        {"dump-eeprom", required_argument, nullptr, 'O'},
        {"sysfs-root", required_argument, nullptr, 'r'},
        {"usb-path", required_argument, nullptr, 'P'},
        {"serial", required_argument, nullptr, 's'},
        {"bootloader-serial", required_argument, nullptr, 'S'},
        {"fault", required_argument, nullptr, 'f'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    bool valid = true;
    while (valid && (opt = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'l':
            options.link = optarg;
            break;
        case 'b':
            options.bootloaderLink = optarg;
            break;
        case 'c':
            options.chip = FindChip(optarg);
            if (!options.chip)
                Fail("unknown chip %s", optarg);
            valid = options.chip != nullptr;
            break;
        case 'e':
            valid = ParseMs("enumerate-ms", optarg, 0, options.enumerateMs);
            break;
        case 'u':
            valid = ParseMs("busy-ms", optarg, 0, options.bootloaderHolders.lockMs);
            break;
        case 'p':
            valid = ParseMs("probe-ms", optarg, 0, options.bootloaderHolders.probeMs);
            break;
        case 't':
            valid = ParseMs("timeout-ms", optarg, kLeaveAfterExitMs, options.timeoutMs);
            break;
        case 'i':
            options.loadFlash = optarg;
            break;
        case 'o':
            options.dumpFlash = optarg;
            break;
        case 'I':
            options.loadEeprom = optarg;
            break;
        case 'O':
            options.dumpEeprom = optarg;
            break;
        case 'r':
            options.sysfsRoot = optarg;
            break;
        case 'P':
            options.usbPath = optarg;
            valid = CheckUsbPath(options.usbPath);
            break;
        case 's':
            options.serial = optarg;
            valid = CheckSerial("serial", options.serial);
            break;
        case 'S':
            options.bootloaderSerial = optarg;
            valid = CheckSerial("bootloader-serial", options.bootloaderSerial);
            break;
        case 'f':
            valid = ParseFault(optarg, options.fault);
            break;
        case 'v':
            gVerbose = true;
            break;
        default:
            Usage();
            return false;
        }
    }
    if (valid && (optind != argc || options.link.empty()))
    {
        Usage();
        return false;
    }
    return valid && TreeOptionsFit(options);
}

bool LoadApplication(Chip& chip, const std::string& path)
{
    std::vector<uint8_t> data;
    if (!ReadBinaryFile(path, data))
    {
        Fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (data.size() > chip.model.bootStart)
    {
        Fail("%s: %zu bytes do not fit in the %u bytes of application flash", path.c_str(),
             data.size(), chip.model.bootStart);
        return false;
    }
    std::copy(data.begin(), data.end(), chip.flash.bytes().begin());
    return true;
}

bool DumpApplication(Chip& chip, const std::string& path)
{
    if (!WriteBinaryFile(path, chip.flash.bytes().data(), chip.model.bootStart))
    {
        Fail("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// From address 0; the rest stays erased.
bool LoadEeprom(Chip& chip, const std::string& path)
{
    std::vector<uint8_t> data;
    if (!ReadBinaryFile(path, data))
    {
        Fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (data.size() > chip.eeprom.size())
    {
        Fail("%s: %zu bytes do not fit in the %zu bytes of EEPROM", path.c_str(), data.size(),
             chip.eeprom.size());
        return false;
    }
    std::copy(data.begin(), data.end(), chip.eeprom.begin());
    return true;
}

bool DumpEeprom(const Chip& chip, const std::string& path)
{
    if (!WriteBinaryFile(path, chip.eeprom.data(), chip.eeprom.size()))
    {
        Fail("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The board's device in the tree, and its port's names as ttys of it.
bool LayOutTree(Chip& chip, const Options& options)
{
    if (options.sysfsRoot.empty())
        return true;
    auto tree = std::make_unique<UsbDeviceTree>(options.sysfsRoot,
                                                options.usbPath.empty() ? "1-1" : options.usbPath);
    std::string error;
    if (!tree->prepare(error) || !tree->canHoldNode(options.link, error) ||
        (!options.bootloaderLink.empty() && !tree->canHoldNode(options.bootloaderLink, error)))
    {
        Fail("%s", error.c_str());
        return false;
    }
    chip.port.layOutIn(std::move(tree));
    return true;
}

void ReportDiscards(const Discards& discards)
{
    size_t total = discards.afterCommand + discards.atDetach;
    fprintf(stderr,
            "leonardo-board: %zu byte%s from the host %s discarded (after a command: %zu, at a "
            "detach: %zu)\n",
            total, total == 1 ? "" : "s", total == 1 ? "was" : "were", discards.afterCommand,
            discards.atDetach);
}

} // namespace

int main(int argc, char** argv)
{
    gStartNs = MonotonicNs();
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 1;
    InstallSignals();
    Chip chip(options);
    if (!options.loadFlash.empty() && !LoadApplication(chip, options.loadFlash))
        return 1;
    if (!options.loadEeprom.empty() && !LoadEeprom(chip, options.loadEeprom))
        return 1;
    if (!LayOutTree(chip, options))
        return 1;

    // Powered on: the first port appears at once, under the name the host knows, without a
    // holder.
    Firmware firmware = FirmwareAfter(ResetCause::PowerOn, chip.flash);
    Enumeration first = PortOf(firmware, options);
    first.link = options.link;
    first.holders = PortHolders();
    std::string error;
    if (!chip.port.attach(first, error))
    {
        Fail("%s", error.c_str());
        return 1;
    }
    printf("%s\n", options.link.c_str());
    fflush(stdout);
    fclose(stdout);

    bool ran = Run(chip, firmware);
    chip.leaveBus();
    ReportDiscards(chip.discards);
    bool dumped = options.dumpFlash.empty() || DumpApplication(chip, options.dumpFlash);
    dumped = (options.dumpEeprom.empty() || DumpEeprom(chip, options.dumpEeprom)) && dumped;
    return ran && dumped ? 0 : 1;
}
