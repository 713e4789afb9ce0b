// Many boards in one run (--ports): the same file into every board at once, each on its own,
// the results as a table and as JSON Lines (--json), and one board's failure never the others'.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "AvrBoard.h"
#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "TarvikProcess.h"
#include "TempDir.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(60000);

// The flash a program leaves on an erased chip, up to the application's end.
Bytes FlashOf(const Bytes& program, size_t size)
{
    Bytes flash(size, 0xFF);
    std::copy(program.begin(), program.end(), flash.begin());
    return flash;
}

// A stock board of this kind, ready.
std::unique_ptr<AvrBoard> StartBoard(const BoardKind& kind)
{
    std::unique_ptr<AvrBoard> board(new AvrBoard(AVR_BOARD_BINARY, StockForm(kind).args()));
    EXPECT_TRUE(board->waitReady());
    return board;
}

// The lines of standard output, each parsed as JSON.
std::vector<nlohmann::json> JsonLines(const std::string& out)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// Every line tarvik writes for a board starts with its name.
void ExpectEveryLineNamed(const std::string& out)
{
    std::istringstream in(out);
    bool inTable = false;
    for (std::string line; std::getline(in, line);)
    {
        inTable = inTable || line.rfind("Port ", 0) == 0;
        if (!inTable && !line.empty())
        {
            EXPECT_EQ(line[0], '[') << line;
        }
    }
}

// Four Unos at once: each holds the file, each line is named, the table has a row each.
TEST(Ports, FourBoardsProgramAtOnce)
{
    std::vector<std::unique_ptr<AvrBoard>> boards;
    std::string ports;
    for (int i = 0; i < 4; ++i)
    {
        boards.push_back(StartBoard(kOptibootATmega328P));
        ports += (i > 0 ? "," : "") + boards.back()->linePath();
    }
    Bytes program = ProgramBytes(6000, 0x3A);
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--ports=" + ports, "--reset", "-b", "115200", "--no-memory", file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    std::string out = tarvik.out();
    ExpectEveryLineNamed(out);
    EXPECT_EQ(Occurrences(out, " verified\n"), 4u) << out;
    EXPECT_EQ(Occurrences(out, "] Wrote 6,000 bytes and verified them in "), 4u) << out;
    for (auto& board : boards)
    {
        Bytes flash;
        ASSERT_TRUE(board->stop(flash).finished);
        EXPECT_EQ(LostBytesLine(board->process().err()), kNothingLost);
        EXPECT_EQ(flash, FlashOf(program, kOptibootATmega328P.appFlashSize));
    }
}

// A Uno, an old Nano at 57600, a Mega 2560 and a Leonardo, each found by its own search, in one
// run with one file that fits them all.
TEST(Ports, EachBoardFindsItsOwnProtocol)
{
    auto uno = StartBoard(kOptibootATmega328P);
    auto nano = StartBoard(kATmegaBootATmega328P);
    auto mega = StartBoard(kStk500v2ATmega2560);
    TempDir dir;
    // A Leonardo runs its sketch, which resets into the bootloader at the touch.
    LeonardoOptions sketch;
    Bytes old = ProgramBytes(1000, 0x11);
    sketch.loadFlash = dir.file("old.bin", std::string(old.begin(), old.end()));
    LeonardoBoard leonardo(LEONARDO_BOARD_BINARY, sketch);
    ASSERT_TRUE(leonardo.waitReady());
    Bytes program = ProgramBytes(3000, 0x5C);
    std::string file = dir.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--ports=" + uno->linePath() + "," + nano->linePath() + "," +
                              mega->linePath() + "," + leonardo.appLink(),
                          "--reset", "--no-memory", "--json", file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    std::vector<nlohmann::json> lines = JsonLines(tarvik.out());
    ASSERT_EQ(lines.size(), 5u) << tarvik.out();
    const char* protocols[] = {"STK500", "STK500", "STK500v2", "AVR109"};
    const unsigned rates[] = {115200, 57600, 115200, 57600};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(lines[i]["result"], "verified") << lines[i];
        EXPECT_EQ(lines[i]["protocol"], protocols[i]) << lines[i];
        EXPECT_EQ(lines[i]["rate"], rates[i]) << lines[i];
        EXPECT_EQ(lines[i]["bytes"], 3000) << lines[i];
    }
    EXPECT_EQ(lines[2]["chip"], "ATMega2560");
    EXPECT_EQ(lines[3]["bootloader"], "Caterina");
    EXPECT_EQ(lines[4]["boards"], 4);
    EXPECT_EQ(lines[4]["verified"], 4);
    EXPECT_EQ(lines[4]["failed"], 0);
    Bytes flash;
    for (auto* board : {uno.get(), nano.get(), mega.get()})
    {
        ASSERT_TRUE(board->stop(flash).finished);
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + program.size()), program);
    }
    ASSERT_TRUE(leonardo.stop(flash).finished);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + program.size()), program);
}

// A port that is not there and a board that never answers fail alone, each with its error,
// while the others verify; the run's status says one failed.
TEST(Ports, AMissingPortAndASilentBoardFailAlone)
{
    auto first = StartBoard(kOptibootATmega328P);
    auto last = StartBoard(kOptibootATmega328P);
    PtyPair silent;
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(1000)));
    std::string missing = dir.at("ttyACM9");
    TarvikProcess tarvik({"--ports=" + first->linePath() + "," + missing + "," +
                              silent.slavePath() + "," + last->linePath(),
                          "--reset", "-b", "115200", "--wait=2", "--no-memory", "--json", file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 1) << tarvik.out() << tarvik.err();
    std::vector<nlohmann::json> lines = JsonLines(tarvik.out());
    ASSERT_EQ(lines.size(), 5u) << tarvik.out();
    EXPECT_EQ(lines[0]["result"], "verified");
    EXPECT_EQ(lines[1]["result"], "failed");
    EXPECT_TRUE(Contains(lines[1]["error"].get<std::string>(), "No such file or directory"))
        << lines[1];
    EXPECT_EQ(lines[2]["result"], "failed");
    EXPECT_TRUE(
        Contains(lines[2]["error"].get<std::string>(), "No bootloader answered within 2.0 s"))
        << lines[2];
    EXPECT_EQ(lines[3]["result"], "verified");
    EXPECT_EQ(lines[4]["verified"], 2);
    EXPECT_EQ(lines[4]["failed"], 2);
    // The silent board took its whole wait; the others did not wait for it.
    EXPECT_LT(lines[0]["seconds"].get<double>(), 1.5) << lines[0];
    // The lines for people went to standard error, each with its board's name.
    EXPECT_TRUE(Contains(tarvik.err(), "[ttyACM9] Unable to open serial port")) << tarvik.err();
}

// --ports=all on a hub of two Leonardos that the tree tells apart: both are touched at once, each
// bootloader is taken by its own board's run (by where it sits on the bus), and each board gets
// the file; the other USB device on the hub, an adapter tarvik knows no board behind, is named
// and left out.
TEST(Ports, AllTheBoardsOnAHub)
{
    TempDir tree;
    Bytes old = ProgramBytes(800, 0x21);
    std::string oldBin = tree.file("old.bin", std::string(old.begin(), old.end()));
    LeonardoOptions a;
    a.loadFlash = oldBin;
    a.tree = tree.path();
    a.usbPath = "1-2.1";
    a.appName = "ttyACM0";
    a.bootloaderName = "ttyACM2";
    LeonardoOptions b = a;
    b.usbPath = "1-2.3";
    b.appName = "ttyACM1";
    b.bootloaderName = "ttyACM3";
    TreeRoots roots(tree.path());
    LeonardoBoard boardA(LEONARDO_BOARD_BINARY, a);
    ASSERT_TRUE(boardA.waitReady());
    LeonardoBoard boardB(LEONARDO_BOARD_BINARY, b);
    ASSERT_TRUE(boardB.waitReady());
    Bytes program = ProgramBytes(2500, 0x6D);
    std::string file = tree.file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--ports=all", "--reset", "--avr109", "--no-memory", "--json", file},
                         TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    std::vector<nlohmann::json> lines = JsonLines(tarvik.out());
    ASSERT_EQ(lines.size(), 3u) << tarvik.out();
    EXPECT_EQ(lines[0]["port"], "/dev/ttyACM0");
    EXPECT_EQ(lines[1]["port"], "/dev/ttyACM1");
    EXPECT_EQ(lines[0]["usb"]["id"], "2341:8036");
    EXPECT_EQ(lines[2]["verified"], 2);
    Bytes flash;
    for (LeonardoBoard* board : {&boardA, &boardB})
    {
        ASSERT_TRUE(board->stop(flash).finished);
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + program.size()), program);
    }
}

// Ctrl-C ends every board at once, gives every port back and ends as the signal does.
TEST(Ports, AnInterruptEndsEveryBoardAndGivesThePortsBack)
{
    PtyPair one;
    PtyPair two;
    TempDir dir;
    std::string file = dir.file("app.hex", IntelHex(0, ProgramBytes(1000)));
    TarvikProcess tarvik({"--ports=" + one.slavePath() + "," + two.slavePath(), "--reset", "-b",
                          "115200", "--no-memory", file},
                         TarvikProcess::Input::DevNull);
    ASSERT_TRUE(tarvik.waitForOutput("ReaderThread started", kWait)) << tarvik.out();
    tarvik.signal(SIGINT);
    ExitInfo exit = tarvik.wait(Millis(5000));
    EXPECT_TRUE(exit.finished && !exit.exited && exit.signal == SIGINT) << tarvik.out();
    for (PtyPair* line : {&one, &two})
    {
        int fd = open(line->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0) << "the port is still held: " << line->slavePath();
        if (fd >= 0)
        {
            close(fd);
        }
    }
}

} // namespace

#endif

// What a run of many boards refuses, before any port is opened.
TEST(PortsOptions, RefusedCombinations)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--ports=a,b", "-p", "c", "app.hex"}, "-p and --ports cannot be used together"},
        {{"--ports=a,b"}, "--ports needs a program file"},
        {{"--ports=a,b", "--dongle", "app.hex"}, "--dongle cannot be used with --ports"},
        {{"--ports=a,b", "--read=x.hex"}, "--read cannot be used with --ports"},
        {{"--json", "app.hex"}, "--json goes with --exit, --ports or --list-ports"},
    };
    for (const Case& c : cases)
    {
        TarvikProcess tarvik(c.args, TarvikProcess::Input::DevNull);
        ExitInfo exit = tarvik.wait(Millis(5000));
        EXPECT_TRUE(exit.exited && exit.code == 1) << c.message;
        EXPECT_TRUE(Contains(tarvik.err(), c.message)) << tarvik.err();
    }
}
