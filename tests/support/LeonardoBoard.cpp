/*
 * Runs the board program as a child process and finds its ports through the symbolic links named
 * on its command line. Options become arguments once, in the constructor; after that the board is
 * steered by signals and by opening a port at 1200 baud, and its progress is followed by polling
 * the links. The flash and EEPROM come back through dump files in the object's temporary folder,
 * which stop() reads after waiting for the process.
 */
#include "LeonardoBoard.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "LineRates.h"

namespace
{

using Clock = std::chrono::steady_clock;

std::vector<std::string> Arguments(const LeonardoOptions& options, const std::string& appLink,
                                   const std::string& bootloaderLink, const std::string& dump,
                                   const std::string& eepromDump)
{
    std::vector<std::string> args = {
        "--link",        appLink,    "--dump-flash",   dump,
        "--dump-eeprom", eepromDump, "--enumerate-ms", std::to_string(options.enumerateMs)};
    // Left out when both ports share one name; touch() makes the same distinction when it decides
    // what to wait for.
    if (bootloaderLink != appLink)
        args.insert(args.end(), {"--bootloader-link", bootloaderLink});
    if (!options.tree.empty())
        args.insert(args.end(), {"--sysfs-root", options.tree});
    if (!options.usbPath.empty())
        args.insert(args.end(), {"--usb-path", options.usbPath});
    if (!options.serial.empty())
        args.insert(args.end(), {"--serial", options.serial});
    if (!options.bootloaderSerial.empty())
        args.insert(args.end(), {"--bootloader-serial", options.bootloaderSerial});
    if (!options.fault.empty())
        args.insert(args.end(), {"--fault", options.fault});
    if (!options.loadEeprom.empty())
        args.insert(args.end(), {"--load-eeprom", options.loadEeprom});
    if (options.probeMs > 0)
        args.insert(args.end(), {"--probe-ms", std::to_string(options.probeMs)});
    if (!options.mcu.empty())
        args.insert(args.end(), {"--mcu", options.mcu});
    if (!options.loadFlash.empty())
        args.insert(args.end(), {"--load-flash", options.loadFlash});
    if (options.busyMs > 0)
        args.insert(args.end(), {"--busy-ms", std::to_string(options.busyMs)});
    if (options.timeoutMs > 0)
        args.insert(args.end(), {"--timeout-ms", std::to_string(options.timeoutMs)});
    if (options.verbose)
        args.push_back("--verbose");
    return args;
}

template <typename Done> bool WaitUntil(Done done, Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!done())
    {
        // The condition is tried before the clock, so even a zero timeout checks it once.
        if (Clock::now() >= deadline)
            return false;
        usleep(1000);
    }
    return true;
}

std::string LinkFolder(const TempDir& dir, const LeonardoOptions& options)
{
    return options.tree.empty() ? dir.path() : options.tree + "/dev";
}

std::string BootloaderName(const LeonardoOptions& options)
{
    if (!options.bootloaderName.empty())
        return options.bootloaderName;
    return options.bootloaderElsewhere ? "ttyACM1" : options.appName;
}

} // namespace

// Members are built in the order the class declares them: m_dir must come before the paths inside
// it, and m_process last, since its arguments use all of those paths.
LeonardoBoard::LeonardoBoard(const std::string& program, const LeonardoOptions& options)
    : m_appLink(LinkFolder(m_dir, options) + "/" + options.appName),
      m_bootloaderLink(LinkFolder(m_dir, options) + "/" + BootloaderName(options)),
      m_dumpPath(m_dir.at("flash.bin")), m_eepromPath(m_dir.at("eeprom.bin")),
      m_process(std::make_unique<TarvikProcess>(
          Arguments(options, m_appLink, m_bootloaderLink, m_dumpPath, m_eepromPath),
          TarvikProcess::Input::DevNull, program))
{
}

// The board is ended here, before m_dir is destroyed, so the folder for its dumps still exists
// while it shuts down.
LeonardoBoard::~LeonardoBoard()
{
    m_process->signal(SIGTERM);
    m_process->wait(Millis(5000));
}

bool LeonardoBoard::waitReady(Millis timeout)
{
    return m_process->waitForOutput("\n", timeout);
}

bool LeonardoBoard::touch(const std::string& path, Millis timeout)
{
    if (!OpenAndClose(path, {1200}))
        return false;
    // With a shared name the application's link may still be there just after the touch, and
    // WaitForLink alone would take it for the bootloader's. With separate names that cannot
    // happen, so this wait is skipped.
    if (m_bootloaderLink == path && !WaitForLinkGone(path, timeout))
        return false;
    return WaitForLink(m_bootloaderLink, timeout);
}

void LeonardoBoard::pressReset()
{
    m_process->signal(SIGUSR1);
}

ExitInfo LeonardoBoard::stop(Bytes& flash, Millis timeout)
{
    m_process->signal(SIGTERM);
    ExitInfo exit = m_process->wait(timeout);
    // A stream that could not be opened yields no characters, so a missing dump leaves an empty
    // vector rather than an error.
    std::ifstream in(m_dumpPath, std::ios::binary);
    flash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ifstream eeprom(m_eepromPath, std::ios::binary);
    m_eeprom.assign(std::istreambuf_iterator<char>(eeprom), std::istreambuf_iterator<char>());
    return exit;
}

TreeRoots::TreeRoots(const std::string& root)
{
    setenv("TARVIK_SYSFS_ROOT", root.c_str(), 1);
    setenv("TARVIK_DEV_ROOT", root.c_str(), 1);
}

TreeRoots::~TreeRoots()
{
    unsetenv("TARVIK_SYSFS_ROOT");
    unsetenv("TARVIK_DEV_ROOT");
}

bool OpenAndClose(const std::string& path, const LineSetting& setting)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool set = SetLineRate(fd, setting.baud, setting.bother, setting.hangUpOnClose);
    close(fd);
    return set;
}

std::string LinkTarget(const std::string& link)
{
    char target[256];
    // readlink adds no terminator, so the string is built from the returned length; the -1 for a
    // missing link becomes an empty string, which the link waits rely on.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool WaitForLink(const std::string& link, Millis timeout)
{
    return WaitUntil([&] { return !LinkTarget(link).empty(); }, timeout);
}

bool WaitForLinkGone(const std::string& link, Millis timeout)
{
    return WaitUntil([&] { return LinkTarget(link).empty(); }, timeout);
}

std::string LeonardoProofLine(const Bytes& flash)
{
    size_t used = flash.size();
    // Trailing 0xFF counts as erased, but 0xFF between other bytes is kept: 01 FF 02 FF FF gives a
    // length of 3. An erased flash gives 0 bytes and CRC 0x00000000.
    while (used > 0 && flash[used - 1] == 0xff)
        used--;
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < used; i++)
    {
        crc ^= flash[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
    }
    char line[96];
    snprintf(line, sizeof line, "Leonardo app: %zu bytes of flash, CRC-32 0x%08X\r\n", used, ~crc);
    return line;
}

std::string DiscardedBytesLine(const std::string& boardErr)
{
    size_t at = boardErr.find("from the host were discarded");
    if (at == std::string::npos)
        at = boardErr.find("from the host was discarded");
    if (at == std::string::npos)
        return "";
    size_t begin = boardErr.rfind("leonardo-board: ", at);
    return boardErr.substr(begin, boardErr.find('\n', at) - begin);
}

const char kNothingDiscarded[] =
    "leonardo-board: 0 bytes from the host were discarded (after a command: 0, at a detach: 0)";
