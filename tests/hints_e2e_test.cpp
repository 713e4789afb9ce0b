// Hints for the person at the desk, through the built program with its standard error on a
// terminal: where the rest of the options are, the option a typo was meant to be, the rates -b
// takes, the ports there are, and a bootloader that never announces itself. Without a terminal
// the same runs write exactly what they wrote before.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "AvrBoard.h"
#include "Options.h"
#include "TarvikProcess.h"
#include "TempDir.h"
#include "TextSearch.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kWait(10000);

const char kUsage[] = "Usage: Tarvik <option(s)> <file>\n"
                      "  Download a program via serial/i2c\n"
                      "\n"
                      "  -b, --baud=baud   Set the baudrate used\n"
                      "  -h, --help        Display this message\n"
                      "  -m, --megaload    Use megaload 2.3 protocol\n"
                      "  -s, --stk500      Use stk500 bootloader protocol (default)\n"
                      "  -v, --verbose     Turn on verbose messages\n";
const char kPointer[] = "All options: tarvik --help-all, or man tarvik\n";

// The program at a terminal until it ends by itself.
struct DeskRun
{
    ExitInfo exit;
    std::string screen;
    std::string out;
};

DeskRun AtTheDesk(const std::vector<std::string>& args, bool outOnScreen = true)
{
    TarvikProcess::Screen screen;
    screen.out = outOnScreen;
    TarvikProcess tarvik(args, screen);
    DeskRun run;
    run.exit = tarvik.wait(kWait);
    run.screen = tarvik.screen();
    run.out = tarvik.out();
    return run;
}

bool EndedWith(const ExitInfo& exit, int code)
{
    return exit.finished && exit.exited && exit.code == code;
}

// An environment variable set for the length of a test, for the programs it starts.
class EnvSetting
{
  public:
    EnvSetting(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = getenv(name))
        {
            m_saved = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvSetting()
    {
        if (m_saved)
        {
            setenv(m_name, m_saved->c_str(), 1);
        }
        else
        {
            unsetenv(m_name);
        }
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

// The options of the README's table, as its first column names them: "--reset", "-b" ...
std::vector<std::string> ReadmeOptions()
{
    std::ifstream readme(std::string(TARVIK_SOURCE_DIR) + "/README.md");
    std::string line;
    while (std::getline(readme, line) && line.rfind("| option | meaning |", 0) != 0)
    {
    }
    std::vector<std::string> options;
    while (std::getline(readme, line) && line.rfind("|", 0) == 0)
    {
        std::string cell = line.substr(0, line.find(" | ", 2));
        for (size_t open = cell.find('`'); open != std::string::npos;)
        {
            size_t close = cell.find('`', open + 1);
            std::string code = cell.substr(open + 1, close - open - 1);
            options.push_back(code.substr(0, code.find_first_of("= ")));
            open = close == std::string::npos ? close : cell.find('`', close + 1);
        }
    }
    return options;
}

size_t WidestLine(const std::string& text)
{
    size_t widest = 0;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        widest = std::max(widest, end - start);
        start = end + 1;
    }
    return widest;
}

} // namespace

// -h and a refused option print the usage text; at a terminal one more line points to the rest.
// Without one the bytes are the usage text's alone.
TEST(DeskUsage, TheUsageTextPointsToEveryOptionAtATerminalOnly)
{
    for (const char* asked : {"-h", "--help", "-x"})
    {
        DeskRun desk = AtTheDesk({asked});
        EXPECT_TRUE(EndedWith(desk.exit, 1)) << asked;
        EXPECT_TRUE(Contains(desk.screen, std::string(kUsage) + kPointer)) << desk.screen;

        RunResult plain = RunTarvik({asked});
        EXPECT_TRUE(EndedWith(plain.exit, 1)) << asked;
        EXPECT_EQ(plain.err.substr(plain.err.size() - std::string(kUsage).size()), kUsage);
        EXPECT_FALSE(Contains(plain.err, kPointer)) << plain.err;
    }
    // --help is still --help however short it is given.
    DeskRun abbreviated = AtTheDesk({"--hel"});
    EXPECT_EQ(abbreviated.screen, std::string(kUsage) + kPointer);
}

// --help-all lists every option the program takes and every one of the README's table, each on
// a line of its own that fits 80 columns, on standard output, with status 0.
TEST(DeskUsage, HelpAllListsEveryOption)
{
    RunResult run = RunTarvik({"--help-all"});
    EXPECT_TRUE(EndedWith(run.exit, 0));
    EXPECT_EQ(run.err, "");
    EXPECT_LE(WidestLine(run.out), 80u) << run.out;
    std::vector<std::string> expected = ReadmeOptions();
    ASSERT_GT(expected.size(), 20u);
    for (const std::string& name : LongOptionNames())
    {
        expected.push_back("--" + name);
    }
    for (const std::string& option : expected)
    {
        EXPECT_TRUE(Contains(run.out, " " + option + " ") ||
                    Contains(run.out, " " + option + "=") || Contains(run.out, " " + option + ","))
            << option << " is not in --help-all:\n"
            << run.out;
    }
}

// A refused option that is near one the program takes gets it, after the parser's complaint and
// the usage; one that is near none, or near two, or that the parser took for an abbreviation,
// gets nothing more.
TEST(DeskUsage, AMistypedOptionGetsTheOneItWasMeantToBe)
{
    const struct
    {
        const char* typed;
        const char* meant; // null: no suggestion
    } cases[] = {
        {"--rest", "--reset"},
        {"--verison", "--version"},
        {"-reset", "--reset"},
        {"--terminal-bud=9600", "--terminal-baud"},
        {"--timestmaps", "--timestamps"},
        {"--frobnicate", nullptr},
        {"--ext", nullptr},     // as near to --exit as to --text
        {"--re", nullptr},      // the parser lists the options it may be
        {"--reset=1", nullptr}, // the option is right; its value is not
        {"-x", nullptr},
    };
    for (const auto& c : cases)
    {
        DeskRun desk = AtTheDesk({c.typed});
        EXPECT_TRUE(EndedWith(desk.exit, 1)) << c.typed;
        size_t usage = desk.screen.find(kUsage);
        ASSERT_NE(usage, std::string::npos) << desk.screen;
        std::string after = desk.screen.substr(usage + std::string(kUsage).size());
        if (c.meant != nullptr)
        {
            EXPECT_EQ(after, kPointer + std::string("Unknown option '") + c.typed +
                                 "': did you mean " + c.meant + "?\n");
        }
        else
        {
            EXPECT_EQ(after, kPointer) << c.typed;
        }
        EXPECT_FALSE(Contains(RunTarvik({c.typed}).err, "did you mean")) << c.typed;
    }
}

// A rate -b does not take: at a terminal the rates it takes follow the port's line, and the
// option for any other rate.
TEST(DeskPort, ARateTheTableLacksIsFollowedByTheRatesItHas)
{
    DeskRun desk = AtTheDesk({"-b", "11520", "-p", "/nonexistent"});
    EXPECT_TRUE(EndedWith(desk.exit, 1));
    EXPECT_TRUE(Contains(desk.screen, "Unrecognized baud rate: '11520'\n-b takes 50, 75, 110, 134, "
                                      "150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, "
                                      "38400, 57600, 115200, 230400.\n"))
        << desk.screen;
    EXPECT_TRUE(Contains(desk.screen, "--terminal-baud=RATE")) << desk.screen;

    RunResult plain = RunTarvik({"-b", "11520", "-p", "/nonexistent"});
    EXPECT_EQ(plain.err, "Unrecognized baud rate: '11520'\n");
}

// A port that does not exist: at a terminal the ports there are follow (the kernel's, as
// --list-ports reads them; here a tree with an Uno on it, then an empty one).
TEST(DeskPort, APortThatDoesNotExistIsFollowedByThePortsThereAre)
{
    TempDir tree;
    namespace fs = std::filesystem;
    fs::path usb = fs::path(tree.path()) / "sys/devices/pci0000:00/usb1/1-1";
    fs::create_directories(usb / "1-1:1.0");
    std::ofstream(usb / "idVendor") << "2341\n";
    std::ofstream(usb / "idProduct") << "0043\n";
    fs::create_directories(fs::path(tree.path()) / "sys/class/tty/ttyACM0");
    fs::create_directory_symlink(usb / "1-1:1.0",
                                 fs::path(tree.path()) / "sys/class/tty/ttyACM0/device");
    EnvSetting sysfs("TARVIK_SYSFS_ROOT", tree.path());
    EnvSetting dev("TARVIK_DEV_ROOT", tree.path());

    DeskRun desk = AtTheDesk({"-p", "ttyUSB7"});
    EXPECT_TRUE(EndedWith(desk.exit, 1));
    EXPECT_TRUE(Contains(desk.screen, "Unable to open serial port '/dev/ttyUSB7': No such file or "
                                      "directory\nThe serial ports here: /dev/ttyACM0 (Arduino "
                                      "Uno) (tarvik --list-ports says more of each)\n"))
        << desk.screen;
    EXPECT_EQ(RunTarvik({"-p", "ttyUSB7"}).err,
              "Unable to open serial port '/dev/ttyUSB7': No such file or directory\n");

    fs::remove_all(fs::path(tree.path()) / "sys/class/tty/ttyACM0");
    desk = AtTheDesk({"-p", "ttyUSB7"});
    EXPECT_TRUE(Contains(desk.screen, "No serial port is to be seen here")) << desk.screen;
    EXPECT_TRUE(Contains(desk.screen, "--list-ports")) << desk.screen;
}

#ifdef AVR_BOARD_BINARY

// The first try of a newcomer: a stock Uno without --reset. At a terminal, once the wait has
// passed without an announcement, one hint on standard error; the run goes on waiting, and its
// standard output is what it always was.
TEST(DeskAnnouncement, AStockBoardThatNeverAnnouncesGetsOneHint)
{
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess::Screen screen;
    screen.out = false;
    auto start = Clock::now();
    TarvikProcess tarvik({"--wait=2", "-p", board.linePath(), "-b", "115200",
                          DemoFile(HELLO_DIR, "hello", kind, "hex")},
                         screen);
    const std::string hint = "No bootloader has announced itself in 2 s. Stock bootloaders (Uno, "
                             "Nano, Mega) do not: give --reset, or press the board's reset button "
                             "now\n";
    ASSERT_TRUE(tarvik.waitForScreen(hint, Millis(5000))) << tarvik.screen();
    EXPECT_LE(Clock::now() - start, Millis(3000));
    // Another wait goes by: no second hint, and the run still waits.
    EXPECT_FALSE(tarvik.waitForScreenCount(hint, 2, Millis(2500))) << tarvik.screen();
    // The log keeps its own lines (and the target's bytes) to itself.
    EXPECT_EQ(tarvik.out().rfind("Tarvik MegaLoad:0 Debug:0 Verbose:0\nReaderThread started\n", 0),
              0u);
    EXPECT_FALSE(Contains(tarvik.out(), "announced")) << tarvik.out();
    tarvik.signal(SIGTERM);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.finished && exit.signal == SIGTERM);
}

// A sketch at 9600 on the Uno's line at 115200, without --terminal-baud: at a terminal one hint,
// soon after the download, that its output does not read as text at the line's rate.
TEST(DeskTerminalRate, ASketchAtARateOfItsOwnGetsOneHint)
{
    const BoardKind& kind = kOptibootATmega328P;
    AvrBoard board(AVR_BOARD_BINARY, StockForm(kind).args());
    ASSERT_TRUE(board.waitReady());
    TarvikProcess tarvik({"--reset", "-p", board.linePath(), "-b", "115200",
                          std::string(SKETCH_DIR) + "/sketch_atmega328p_9600.hex"},
                         TarvikProcess::Screen());
    ASSERT_TRUE(tarvik.waitForScreen("Starting...", kWait)) << tarvik.screen();
    auto started = Clock::now();
    const std::string hint = "The target's output does not read as text at 115200 baud: try "
                             "--terminal-baud=auto (or =9600)\n";
    ASSERT_TRUE(tarvik.waitForScreen(hint, Millis(3000))) << tarvik.screen();
    EXPECT_LE(Clock::now() - started, Millis(3000));
    EXPECT_FALSE(tarvik.waitForScreenCount(hint, 2, Millis(1000)));
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

#endif
