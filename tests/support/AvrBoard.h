// The simulated board (tools/avr-board) as a child process, and a client end of its serial line.
// Test programs that run it get the binary's path as AVR_BOARD_BINARY, the published bootloader
// images' folder as AVR_BOARD_URBOOT_DIR, avrdude's path as AVRDUDE_BINARY, and the demo
// applications' folders as HELLO_DIR and CHATTER_DIR (see tools/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Pty.h"
#include "TarvikProcess.h"

// A chip and the bootloader the board runs on it, with what a host needs to know of them.
struct BoardKind
{
    const char* name;       // for test names
    const char* mcu;        // --mcu
    const char* bootloader; // --bootloader: optiboot, atmegaboot, stk500v2, urboot or a file
    unsigned baud;          // the bootloader's line rate, which the demo builds for it use too
    const char* avrdudePart;
    size_t appFlashSize; // the flash below the bootloader
    uint16_t pageSize;
    const char* avrdudeProgrammer = "arduino"; // avrdude's -c for the bootloader
};

inline constexpr BoardKind kOptibootATmega168 = {
    "optiboot_atmega168", "atmega168", "optiboot", 115200, "m168", 0x3e00, 128};
inline constexpr BoardKind kOptibootATmega328P = {
    "optiboot_atmega328p", "atmega328p", "optiboot", 115200, "m328p", 0x7e00, 128};
inline constexpr BoardKind kOptibootATmega8 = {
    "optiboot_atmega8", "atmega8", "optiboot", 115200, "m8", 0x1e00, 64};
inline constexpr BoardKind kATmegaBootATmega168 = {
    "atmegaboot_atmega168", "atmega168", "atmegaboot", 19200, "m168", 0x3800, 128};
inline constexpr BoardKind kATmegaBootATmega328P = {
    "atmegaboot_atmega328p", "atmega328p", "atmegaboot", 57600, "m328p", 0x7800, 128};
// The Mega boards: the 2560's STK500 version 2 bootloader (8 KiB boot section) and the older
// Mega's ATmegaBOOT on the ATmega1280 (4 KiB).
inline constexpr BoardKind kStk500v2ATmega2560 = {
    "stk500v2_atmega2560", "atmega2560", "stk500v2", 115200, "m2560", 0x3e000, 256, "wiring"};
inline constexpr BoardKind kATmegaBootATmega1280 = {
    "atmegaboot_atmega1280", "atmega1280", "atmegaboot", 57600, "m1280", 0x1f000, 256};

#ifdef AVR_BOARD_URBOOT_DIR
// The published images of tools/urboot: urboot's vector bootloaders (the chip resets to 0),
// its hardware-boot build, and optiboot 8.3 without and with EEPROM ("bigboot").
inline constexpr BoardKind kUrbootATmega328P = {
    "urboot_atmega328p", "atmega328p", "urboot", 115200, "m328p", 0x7e80, 128, "urclock"};
inline constexpr BoardKind kUrbootMinATmega328P = {"urboot_min_atmega328p",
                                                   "atmega328p",
                                                   AVR_BOARD_URBOOT_DIR "/atmega328p_min.hex",
                                                   115200,
                                                   "m328p",
                                                   0x7f00,
                                                   128,
                                                   "urclock"};
inline constexpr BoardKind kUrbootHardwareATmega328P = {"urboot_hardware_atmega328p",
                                                        "atmega328p",
                                                        AVR_BOARD_URBOOT_DIR "/atmega328p_d.hex",
                                                        115200,
                                                        "m328p",
                                                        0x7e00,
                                                        128,
                                                        "urclock"};
inline constexpr BoardKind kUrbootATmega644P = {
    "urboot_atmega644p", "atmega644p", "urboot", 115200, "m644p", 0xfe00, 256, "urclock"};
inline constexpr BoardKind kUrbootATmega1284P = {
    "urboot_atmega1284p", "atmega1284p", "urboot", 115200, "m1284p", 0x1fe00, 256, "urclock"};
inline constexpr BoardKind kUrbootATmega2560 = {
    "urboot_atmega2560", "atmega2560", "urboot", 115200, "m2560", 0x3fe00, 256, "urclock"};
inline constexpr BoardKind kOptiboot8ATmega328P = {"optiboot8_atmega328p",
                                                   "atmega328p",
                                                   AVR_BOARD_URBOOT_DIR "/optiboot_atmega328.hex",
                                                   115200,
                                                   "m328p",
                                                   0x7e00,
                                                   128};
inline constexpr BoardKind kBigbootATmega328P = {"bigboot_atmega328p",
                                                 "atmega328p",
                                                 AVR_BOARD_URBOOT_DIR "/bigboot_328.hex",
                                                 115200,
                                                 "m328p",
                                                 0x7c00,
                                                 128};
#endif

// For test parameters: the kind's name.
void PrintTo(const BoardKind& kind, std::ostream* out);

// A demo application built for the board: e.g. DemoFile(HELLO_DIR, "hello", kind, "hex").
std::string DemoFile(const std::string& dir, const std::string& name, const BoardKind& kind,
                     const std::string& extension);

// The board's command line, option by option.
struct BoardOptions
{
    std::string mcu;           // empty: the board's default, the ATmega168
    std::string bootloader;    // optiboot, atmegaboot or an image; empty: optiboot
    bool announce = true;      // false: --no-announce, as a stock bootloader does not
    bool resetOnOpen = false;  // every open of the line resets the chip
    bool waitOpen = false;     // power on at the first open
    std::string loadFlash;     // a binary for the application flash
    std::string loadEeprom;    // a binary for the EEPROM
    int bootReset = -1;        // 1: --boot-reset, 0: --no-boot-reset, -1: the board's choice
    bool deepReceiver = false; // --deep-receiver: bytes wait for the chip, none is lost
    bool unlockBoot = false;   // --unlock-boot: the bootloader may rewrite its own section
    double latencyMs = 0;      // --latency: the USB adapter's delay, each way
    int unplugMs = -1;         // --unplug-ms; negative: the board's default
    std::string link;          // --link: needed to follow the board through an unplug
    bool verbose = false;      // --verbose: the board's trace on its stderr

    std::vector<std::string> args() const;
};

// A kind of board in its stock form: it announces nothing and resets at every open, as an
// Arduino-class board with its auto-reset does.
BoardOptions StockForm(const BoardKind& kind);

class AvrBoard
{
  public:
    // Starts the board with `args` (e.g. {"--mcu", "atmega8", "--wait-open"}); always adds
    // --dump-flash and --dump-eeprom to files of its own, so that stop() can hand the flash
    // back, and eeprom() the EEPROM.
    AvrBoard(const std::string& program, const std::vector<std::string>& args);
    ~AvrBoard();
    AvrBoard(const AvrBoard&) = delete;
    AvrBoard& operator=(const AvrBoard&) = delete;

    // Waits for the ready line; false if the board ended or said nothing in time.
    bool waitReady(Millis timeout = Millis(5000));
    // The line's pty, known once waitReady() succeeded.
    const std::string& linePath() const { return m_linePath; }

    void pressReset();
    // Pulls the board's cable out (SIGUSR2) and waits until its link is gone; needs --link.
    // False if the link did not go within `timeout`.
    bool unplug(Millis timeout = Millis(2000));
    // Waits until the board is plugged in again (its link is back) and takes its new line as
    // linePath(); false if it did not come back within `timeout`.
    bool waitPluggedIn(Millis timeout = Millis(5000));
    // SIGTERM, then the board's exit (killed if it takes longer than `timeout`); the
    // application flash it dumped is left in `flash`.
    ExitInfo stop(Bytes& flash, Millis timeout = Millis(5000));
    // The whole EEPROM as the board dumped it at its exit: empty before stop().
    Bytes eeprom() const;

    TarvikProcess& process() { return *m_process; }

  private:
    TempDir m_dir;
    std::string m_dumpPath;
    std::string m_eepromPath;
    std::unique_ptr<TarvikProcess> m_process;
    std::string m_linePath;
    std::string m_link;
};

// The host's end of a serial line: opens `path` raw at `baud`, as a serial port would be opened.
class LineClient
{
  public:
    explicit LineClient(const std::string& path, unsigned baud = 115200);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    void write(const Bytes& bytes);
    // Reads until `count` bytes are in or the deadline passes.
    Bytes readExactly(size_t count, Millis timeout);
    // Reads until `text` has been seen or the deadline passes; returns all that was read.
    std::string readUntil(const std::string& text, Millis timeout);

  private:
    int m_fd = -1;
};

Bytes ReadWholeFile(const std::string& path);

// Intel HEX with a type 02 record ahead of every line, so that blocks may lie anywhere in a
// flash of up to 1 MiB.
std::string IntelHexAnywhere(const std::vector<std::pair<uint32_t, Bytes>>& blocks);

// What avrdude said and how it ended, and how long it took from its start.
struct AvrdudeRun
{
    ExitInfo exit;
    std::string out;
    std::string err;
    Millis elapsed{0};
};

// The avrdude at `program` with the kind's programmer, part and line rate on `line`, then
// `actions` (e.g. {"-D", "-U", "flash:w:app.hex:i"}).
AvrdudeRun RunAvrdude(const std::string& program, const BoardKind& kind, const std::string& line,
                      const std::vector<std::string>& actions, Millis timeout);

#ifdef AVRDUDE_BINARY
inline bool HaveAvrdude()
{
    return access(AVRDUDE_BINARY, X_OK) == 0;
}

inline AvrdudeRun Avrdude(const BoardKind& kind, const std::string& line,
                          const std::vector<std::string>& actions, Millis timeout = Millis(60000))
{
    return RunAvrdude(AVRDUDE_BINARY, kind, line, actions, timeout);
}
#endif

// The line the strict board prints at its end about the host's bytes it lost (without its line
// end); empty when there is none (the deep receiver loses nothing and says nothing).
std::string LostBytesLine(const std::string& boardErr);

// The line of a board that lost nothing.
extern const char kNothingLost[];
