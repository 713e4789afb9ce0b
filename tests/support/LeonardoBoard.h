// The simulated ATmega32u4 board (tools/leonardo-board) as a child process, with what a host does
// to it: the 1200-baud touch, following its ports as they leave the bus and come back. Test
// programs that run it get the binary's path as LEONARDO_BOARD_BINARY (see tools/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Pty.h"
#include "TarvikProcess.h"
#include "TempDir.h"

// The board's command line, option by option. Its ports are linked in a folder of its own (or in
// the tree's dev/), as ttyACM0 (the application's) and, with `bootloaderElsewhere`, ttyACM1 (the
// bootloader's), unless named otherwise.
struct LeonardoOptions
{
    std::string mcu;        // empty: the board's atmega32u4
    std::string loadFlash;  // a binary for the application flash; empty: erased, no application
    std::string loadEeprom; // a binary for the EEPROM; empty: erased
    bool bootloaderElsewhere = false; // the bootloader comes up as ttyACM1, the old name held
    int enumerateMs = 50;             // kept short: tests wait for it at every reset
    int busyMs = 0;                   // --busy-ms: another process holds the bootloader's port
    int probeMs = 0;                  // --probe-ms: a modem manager probes it
    int timeoutMs = 0;                // --timeout-ms; 0: the board's own 8 s
    bool verbose = false;             // --verbose: the board's trace on its stderr
    // --sysfs-root: a tree of sysfs and udev files, which other boards may share; the links are
    // then in its dev/.
    std::string tree;
    std::string usbPath;          // --usb-path; empty: the board's 1-1
    std::string serial;           // --serial: the application's
    std::string bootloaderSerial; // --bootloader-serial
    std::string fault;            // --fault KIND:N: what goes wrong at the Nth flash block
    std::string appName = "ttyACM0";
    std::string bootloaderName; // empty: as `bootloaderElsewhere` says
};

class LeonardoBoard
{
  public:
    // Starts the board with `options`; always with --dump-flash to a file of its own, so that
    // stop() can hand the flash back.
    LeonardoBoard(const std::string& program, const LeonardoOptions& options = {});
    ~LeonardoBoard();
    LeonardoBoard(const LeonardoBoard&) = delete;
    LeonardoBoard& operator=(const LeonardoBoard&) = delete;

    // Waits for the ready line; false if the board ended or said nothing in time.
    bool waitReady(Millis timeout = Millis(5000));

    const std::string& appLink() const { return m_appLink; }
    // Where the bootloader's port appears after a reset: ttyACM1 or the application's name.
    const std::string& bootloaderLink() const { return m_bootloaderLink; }

    // The touch: opens `path` at 1200 baud and closes it, then waits for the bootloader's port
    // (for the old one to go first when it comes back under the same name). False when it did
    // not appear within `timeout`.
    bool touch(const std::string& path, Millis timeout = Millis(3000));
    bool touch() { return touch(m_appLink); }

    // Presses the reset button (SIGUSR1).
    void pressReset();
    // SIGTERM, then the board's exit (killed if it takes longer than `timeout`); the
    // application flash it dumped is left in `flash`, the EEPROM in dumpedEeprom().
    ExitInfo stop(Bytes& flash, Millis timeout = Millis(5000));
    const Bytes& dumpedEeprom() const { return m_eeprom; }

    TarvikProcess& process() { return *m_process; }

  private:
    TempDir m_dir;
    std::string m_appLink;
    std::string m_bootloaderLink;
    std::string m_dumpPath;
    std::string m_eepromPath;
    Bytes m_eeprom;
    std::unique_ptr<TarvikProcess> m_process;
};

// The tree's roots in the environment of this process, where tarvik's port identity reads them
// (and every tarvik the test starts meanwhile), for the object's lifetime.
class TreeRoots
{
  public:
    explicit TreeRoots(const std::string& root);
    ~TreeRoots();
    TreeRoots(const TreeRoots&) = delete;
    TreeRoots& operator=(const TreeRoots&) = delete;
};

// How a host sets its line up before it closes it again.
struct LineSetting
{
    unsigned baud;
    bool bother = false;       // the rate set as a number (termios2, BOTHER)
    bool hangUpOnClose = true; // HUPCL: the driver lowers DTR at the close
};

// Opens `path`, sets `setting` and closes it; false if the open failed.
bool OpenAndClose(const std::string& path, const LineSetting& setting);

// The node a link points at, "" while there is no link.
std::string LinkTarget(const std::string& link);
// Wait until `link` exists (points at a node), or until it is gone; false on timeout.
bool WaitForLink(const std::string& link, Millis timeout);
bool WaitForLinkGone(const std::string& link, Millis timeout);

// The line the application sends when the application flash holds `flash` (0xFF past it).
std::string LeonardoProofLine(const Bytes& flash);

// The line the board prints at its end about the host's bytes it discarded (without its line
// end); empty when there is none.
std::string DiscardedBytesLine(const std::string& boardErr);
// The line of a board that discarded nothing.
extern const char kNothingDiscarded[];
