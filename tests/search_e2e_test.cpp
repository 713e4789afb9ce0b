// The rate search on the simulated boards through the built program: what answered is kept per
// port and tried first by the next search, a stale or damaged memory costs at most one window,
// --no-memory keeps nothing, and with a rate given both protocols of a serial line are tried at
// it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

const Millis kWait(30000);

// A run against the board that ends by itself, with -v so that the attempts show.
std::string Search(const AvrBoard& board, const std::vector<std::string>& more,
                   const std::string& file)
{
    std::vector<std::string> args = {"-v", "--reset", "--exit", "-p", board.linePath()};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(file);
    TarvikProcess tarvik(args, TarvikProcess::Input::DevNull);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out() << tarvik.err();
    return tarvik.out();
}

// The attempts a run made, in order.
std::vector<std::string> Tried(const std::string& out)
{
    std::vector<std::string> tried;
    size_t at = 0;
    while ((at = out.find("Trying ", at)) != std::string::npos)
    {
        size_t end = out.find('\n', at);
        tried.push_back(out.substr(at, end - at));
        at = end;
    }
    return tried;
}

struct SearchBoard
{
    explicit SearchBoard(const BoardKind& kind) : kind(kind)
    {
        board = std::make_unique<AvrBoard>(AVR_BOARD_BINARY, StockForm(kind).args());
        EXPECT_TRUE(board->waitReady());
        file = dir.file("app.hex", IntelHex(0, ProgramBytes(512)));
        TarvikProcess::SetStateHome(state.path());
    }

    std::string remembered() const
    {
        std::ifstream in(state.path() + "/tarvik/search");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const BoardKind& kind;
    TempDir dir;
    TempDir state;
    std::string file;
    std::unique_ptr<AvrBoard> board;
};

} // namespace

// The Mega 2560 is the third guess; the next search on the same port tries it first.
TEST(SearchMemory, TheNextSearchTriesWhatAnsweredFirst)
{
    SearchBoard b(kStk500v2ATmega2560);
    std::string first = Search(*b.board, {}, b.file);
    EXPECT_EQ(Tried(first).size(), 3u) << first;
    EXPECT_TRUE(Contains(b.remembered(), b.board->linePath() + " STK500v2 115200\n"))
        << b.remembered();

    std::string second = Search(*b.board, {}, b.file);
    EXPECT_TRUE(Contains(second, "STK500v2 at 115200 answered on this port before: it is tried "
                                 "first\n"))
        << second;
    EXPECT_EQ(Tried(second), std::vector<std::string>{"Trying STK500v2 at 115200"}) << second;
    EXPECT_TRUE(Contains(second, "Found STK500v2 at 115200")) << second;
}

// A memory that no longer holds (another board on the port) costs one window; a damaged file is
// noted once and costs nothing.
TEST(SearchMemory, AStaleOrDamagedMemoryCostsAtMostOneWindow)
{
    SearchBoard b(kOptibootATmega328P);
    mkdir((b.state.path() + "/tarvik").c_str(), 0700);
    std::ofstream(b.state.path() + "/tarvik/search") << b.board->linePath() << " STK500v2 115200\n";
    std::string stale = Search(*b.board, {}, b.file);
    EXPECT_EQ(Tried(stale),
              (std::vector<std::string>{"Trying STK500v2 at 115200", "Trying STK500 at 115200"}))
        << stale;
    EXPECT_TRUE(Contains(b.remembered(), b.board->linePath() + " STK500 115200\n"))
        << b.remembered();

    std::ofstream(b.state.path() + "/tarvik/search") << "\x01\x02 not a line we wrote";
    std::string damaged = Search(*b.board, {}, b.file);
    EXPECT_EQ(Occurrences(damaged, "Ignoring the remembered search answers"), 1u) << damaged;
    EXPECT_EQ(Tried(damaged), std::vector<std::string>{"Trying STK500 at 115200"}) << damaged;
}

TEST(SearchMemory, NoMemoryKeepsNothing)
{
    SearchBoard b(kOptibootATmega328P);
    Search(*b.board, {"--no-memory"}, b.file);
    struct stat st;
    EXPECT_NE(stat((b.state.path() + "/tarvik/search").c_str(), &st), 0);
}

// With a rate given and no protocol, both protocols of a serial line are tried at it: the Mega
// 2560 programs with -b 115200 alone.
TEST(SearchAtTheRateGiven, FindsTheMegasProtocol)
{
    SearchBoard b(kStk500v2ATmega2560);
    std::string out = Search(*b.board, {"--no-memory", "-b", "115200"}, b.file);
    EXPECT_EQ(Tried(out),
              (std::vector<std::string>{"Trying STK500 at 115200", "Trying STK500v2 at 115200"}))
        << out;
    EXPECT_TRUE(Contains(out, "Found STK500v2 at 115200 (give --stk500v2 to skip the search)"))
        << out;
    EXPECT_TRUE(Contains(out, "Starting...")) << out;
}

#ifdef AVR_BOARD_URBOOT_DIR
// urboot answers the synchronisation request of the first attempt (STK500's): it is tried next
// and found, and kept for the next search on the port, which tries it first. optiboot 8.3 is
// found by the first attempt, as optiboot is.
TEST(SearchFindsUrboot, ByItsAnswerToTheFirstAttemptAndKeepsIt)
{
    SearchBoard b(kUrbootATmega328P);
    std::string file = DemoFile(HELLO_DIR, "hello", kUrbootATmega328P, "hex");
    std::string first = Search(*b.board, {}, file);
    EXPECT_EQ(Tried(first),
              (std::vector<std::string>{"Trying STK500 at 115200", "Trying urboot at 115200"}))
        << first;
    EXPECT_TRUE(Contains(first, "Found urboot at 115200 (give -b 115200 --urboot to skip the "
                                "search)\n"))
        << first;
    EXPECT_TRUE(Contains(b.remembered(), b.board->linePath() + " urboot 115200\n"))
        << b.remembered();

    std::string second = Search(*b.board, {}, file);
    EXPECT_EQ(Tried(second), std::vector<std::string>{"Trying urboot at 115200"}) << second;
    EXPECT_TRUE(Contains(second, "Starting...")) << second;

    SearchBoard optiboot8(kOptiboot8ATmega328P);
    std::string found = Search(*optiboot8.board, {"--no-memory"}, optiboot8.file);
    EXPECT_EQ(Tried(found), std::vector<std::string>{"Trying STK500 at 115200"}) << found;
    EXPECT_TRUE(Contains(found, "Found STK500 at 115200")) << found;
}
#endif

#else

TEST(SearchMemory, NeedsTheSimulatedBoard)
{
    FAIL() << "the simulated board was not built: simavr and avr-gcc are needed";
}

#endif
