/*
 * Runs the simulated board as a child process and talks to it from the host's side of its serial
 * line. AvrBoard starts the process, learns the line's path from its output or its link, steers it
 * with signals and reads the memory dumps once it has ended. LineClient exchanges bytes on that
 * path under deadlines, and RunAvrdude hands the path to avrdude instead. The usual order is
 * waitReady(), then a client or avrdude on linePath(), then stop().
 */
#include "AvrBoard.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline that has passed gives a wait of no length and not a negative one.
Millis Remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return left.count() > 0 ? left : Millis(0);
}

std::vector<std::string> WithDumps(std::vector<std::string> args, const std::string& flashPath,
                                   const std::string& eepromPath)
{
    args.insert(args.end(), {"--dump-flash", flashPath, "--dump-eeprom", eepromPath});
    return args;
}

// termios takes its own constants, not plain numbers. A rate missing here fails the test but lets
// it run on at 115200.
speed_t Speed(unsigned baud)
{
    switch (baud)
    {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 1500000:
        return B1500000;
    default:
        ADD_FAILURE() << "no speed_t for " << baud << " baud";
        return B115200;
    }
}

// Empty when the link cannot be read, which unplug() and waitPluggedIn() take as "not plugged in".
// readlink() adds no terminator, so the string is built from the returned length.
std::string LinkTarget(const std::string& link)
{
    char target[256];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// A "--link" that comes last, with no value after it, counts as no link.
std::string LinkOf(const std::vector<std::string>& args)
{
    auto link = std::find(args.begin(), args.end(), "--link");
    return link != args.end() && link + 1 != args.end() ? *(link + 1) : std::string();
}

} // namespace

void PrintTo(const BoardKind& kind, std::ostream* out)
{
    *out << kind.name;
}

std::string DemoFile(const std::string& dir, const std::string& name, const BoardKind& kind,
                     const std::string& extension)
{
    // Only rates other than 115200 appear in the name: "hello_atmega168.hex", but
    // "hello_atmega168_19200.hex" for a kind at 19200.
    std::string rate = kind.baud == 115200 ? "" : "_" + std::to_string(kind.baud);
    return dir + "/" + name + "_" + kind.mcu + rate + "." + extension;
}

// An option left at its default adds nothing, so the board's own default applies. The numeric
// options use a negative value or zero as their "not set".
std::vector<std::string> BoardOptions::args() const
{
    std::vector<std::string> args;
    if (!mcu.empty())
        args.insert(args.end(), {"--mcu", mcu});
    if (!bootloader.empty())
        args.insert(args.end(), {"--bootloader", bootloader});
    if (!announce)
        args.push_back("--no-announce");
    if (resetOnOpen)
        args.push_back("--reset-on-open");
    if (waitOpen)
        args.push_back("--wait-open");
    if (!loadFlash.empty())
        args.insert(args.end(), {"--load-flash", loadFlash});
    if (!loadEeprom.empty())
        args.insert(args.end(), {"--load-eeprom", loadEeprom});
    if (bootReset >= 0)
        args.push_back(bootReset ? "--boot-reset" : "--no-boot-reset");
    if (deepReceiver)
        args.push_back("--deep-receiver");
    if (unlockBoot)
        args.push_back("--unlock-boot");
    if (latencyMs > 0)
        args.insert(args.end(), {"--latency", std::to_string(latencyMs)});
    if (unplugMs >= 0)
        args.insert(args.end(), {"--unplug-ms", std::to_string(unplugMs)});
    if (!link.empty())
        args.insert(args.end(), {"--link", link});
    if (verbose)
        args.push_back("--verbose");
    return args;
}

BoardOptions StockForm(const BoardKind& kind)
{
    BoardOptions options;
    options.mcu = kind.mcu;
    options.bootloader = kind.bootloader;
    options.announce = false;
    options.resetOnOpen = true;
    return options;
}

// The members are initialised in the order the class declares them: the folder and both dump paths
// must come before m_process, whose command line is built from them.
AvrBoard::AvrBoard(const std::string& program, const std::vector<std::string>& args)
    : m_dumpPath(m_dir.path() + "/flash.bin"), m_eepromPath(m_dir.path() + "/eeprom.bin"),
      m_process(std::make_unique<TarvikProcess>(WithDumps(args, m_dumpPath, m_eepromPath),
                                                TarvikProcess::Input::DevNull, program)),
      m_link(LinkOf(args))
{
}

// The board is ended here, while m_dir still exists, because members are destroyed only after this
// body.
AvrBoard::~AvrBoard()
{
    m_process->signal(SIGTERM);
    m_process->wait(Millis(5000));
}

// The first line of the board's output is the path of its pty; an empty first line counts as not
// ready.
bool AvrBoard::waitReady(Millis timeout)
{
    if (!m_process->waitForOutput("\n", timeout))
        return false;
    std::string out = m_process->out();
    m_linePath = out.substr(0, out.find('\n'));
    return !m_linePath.empty();
}

void AvrBoard::pressReset()
{
    m_process->signal(SIGUSR1);
}

bool AvrBoard::unplug(Millis timeout)
{
    // Without a link there is nothing to watch, so the board is not even signalled.
    if (m_link.empty())
        return false;
    m_process->signal(SIGUSR2);
    auto deadline = Clock::now() + timeout;
    while (!LinkTarget(m_link).empty())
    {
        if (Clock::now() >= deadline)
            return false;
        usleep(1000);
    }
    return true;
}

// Looks only at whether the link exists, so call it after unplug() has succeeded; before that it
// would return at once with the old line.
bool AvrBoard::waitPluggedIn(Millis timeout)
{
    auto deadline = Clock::now() + timeout;
    std::string target;
    while ((target = LinkTarget(m_link)).empty())
    {
        if (m_link.empty() || Clock::now() >= deadline)
            return false;
        usleep(1000);
    }
    m_linePath = target;
    return true;
}

ExitInfo AvrBoard::stop(Bytes& flash, Millis timeout)
{
    // The dump is read only after the wait, since the board writes it at its exit. If there is no
    // dump file, `flash` comes back empty.
    m_process->signal(SIGTERM);
    ExitInfo exit = m_process->wait(timeout);
    flash = ReadWholeFile(m_dumpPath);
    return exit;
}

Bytes AvrBoard::eeprom() const
{
    return ReadWholeFile(m_eepromPath);
}

LineClient::LineClient(const std::string& path, unsigned baud)
{
    // O_NOCTTY keeps the line from becoming the test's controlling terminal. O_NONBLOCK makes
    // reads and writes return at once, so the deadlines in the loops below hold.
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios settings;
    if (m_fd >= 0 && tcgetattr(m_fd, &settings) == 0)
    {
        // Raw mode turns off echo, line buffering and the translation of line ends, which would
        // alter binary data.
        cfmakeraw(&settings);
        cfsetspeed(&settings, Speed(baud));
        tcsetattr(m_fd, TCSANOW, &settings);
    }
}

LineClient::~LineClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

// A full line accepts only part of the bytes or none, so the loop goes on from `done` after a
// short sleep, for 5 seconds at most.
void LineClient::write(const Bytes& bytes)
{
    size_t done = 0;
    auto deadline = Clock::now() + Millis(5000);
    while (done < bytes.size() && Clock::now() < deadline)
    {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            usleep(1000);
    }
}

Bytes LineClient::readExactly(size_t count, Millis timeout)
{
    Bytes result;
    auto deadline = Clock::now() + timeout;
    while (result.size() < count && WaitReadable(m_fd, Remaining(deadline)))
    {
        uint8_t buf[512];
        // Never asks for more than is still missing, so later bytes stay in the line for the next
        // call. For a count of 600, the first read takes at most 512 and, if it got them all, the
        // next at most 88.
        ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, count - result.size()));
        if (n <= 0)
            break;
        result.insert(result.end(), buf, buf + n);
    }
    return result;
}

std::string LineClient::readUntil(const std::string& text, Millis timeout)
{
    std::string result;
    auto deadline = Clock::now() + timeout;
    // The search covers everything read so far, so a text split between two reads is found. The
    // result may also hold bytes that came after it.
    while (result.find(text) == std::string::npos && WaitReadable(m_fd, Remaining(deadline)))
    {
        char buf[512];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        result.append(buf, static_cast<size_t>(n));
    }
    return result;
}

std::string LostBytesLine(const std::string& boardErr)
{
    // The board's wording differs for a single byte, so both forms are tried. From the match the
    // search goes back to the line's prefix and forward to its end.
    size_t at = boardErr.find("bytes from the host were lost");
    if (at == std::string::npos)
        at = boardErr.find("byte from the host was lost");
    if (at == std::string::npos)
        return "";
    size_t begin = boardErr.rfind("avr-board: ", at);
    return boardErr.substr(begin, boardErr.find('\n', at) - begin);
}

const char kNothingLost[] =
    "avr-board: 0 bytes from the host were lost (receiver full: 0, receiver off: 0)";

// A file that cannot be opened gives the same empty result as an empty file.
Bytes ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string IntelHexAnywhere(const std::vector<std::pair<uint32_t, Bytes>>& blocks)
{
    std::string hex;
    char record[80];
    for (const auto& block : blocks)
    {
        for (size_t at = 0; at < block.second.size(); at += 16)
        {
            uint32_t address = block.first + static_cast<uint32_t>(at);
            // The segment counts in units of 16 bytes and holds the address bits above the low 16.
            // Address 0x3e010 gives segment 0x3000 and offset 0xe010, and the record
            // ":020000023000CC".
            uint32_t segment = (address >> 16) << 12;
            // The checksum makes all bytes of a record add up to 0 modulo 256. Here 2 + 2 + 0x30 +
            // 0 is 0x34, so 0xCC is written; the outer mask turns 0x100 into 0.
            unsigned sum = 2 + 2 + (segment >> 8) + (segment & 0xff);
            snprintf(record, sizeof record, ":02000002%04X%02X\n", segment,
                     (0x100 - (sum & 0xff)) & 0xff);
            hex += record;
            size_t count = std::min<size_t>(16, block.second.size() - at);
            unsigned offset = address & 0xffff;
            sum = static_cast<unsigned>(count) + (offset >> 8) + (offset & 0xff);
            std::string data;
            for (size_t i = 0; i < count; i++)
            {
                char byte[3];
                snprintf(byte, sizeof byte, "%02X", block.second[at + i]);
                data += byte;
                sum += block.second[at + i];
            }
            snprintf(record, sizeof record, ":%02X%04X00%s%02X\n", static_cast<unsigned>(count),
                     offset, data.c_str(), (0x100 - (sum & 0xff)) & 0xff);
            hex += record;
        }
    }
    return hex + ":00000001FF\n";
}

AvrdudeRun RunAvrdude(const std::string& program, const BoardKind& kind, const std::string& line,
                      const std::vector<std::string>& actions, Millis timeout)
{
    std::vector<std::string> args = {
        "-c", kind.avrdudeProgrammer,   "-p", kind.avrdudePart, "-P", line,
        "-b", std::to_string(kind.baud)};
    args.insert(args.end(), actions.begin(), actions.end());
    // Taken before the process is created, so the elapsed time includes avrdude's start.
    auto start = Clock::now();
    TarvikProcess avrdude(args, TarvikProcess::Input::DevNull, program);
    ExitInfo exit = avrdude.wait(timeout);
    auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return {exit, avrdude.out(), avrdude.err(), elapsed};
}
