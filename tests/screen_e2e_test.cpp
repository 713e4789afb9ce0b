// Output that fits the screen: on a terminal 80 columns wide, a run with a long option keeps every
// line within them, also the rows of progress marks of the Megas' large downloads, which keep one
// mark per page only where that fits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AvrBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TempDir.h"
#include "TextSearch.h"

#ifdef AVR_BOARD_BINARY

namespace
{

struct MegaCase
{
    const char* name;
    BoardKind kind;
    size_t imageKiB;
    std::vector<std::string> protocol;
};

void PrintTo(const MegaCase& c, std::ostream* out)
{
    *out << c.name;
}

// The columns a line takes on a terminal: escape sequences take none, a UTF-8 character one.
size_t Columns(const std::string& line)
{
    size_t columns = 0;
    for (size_t at = 0; at < line.size(); ++at)
    {
        unsigned char ch = static_cast<unsigned char>(line[at]);
        if (ch == 0x1B)
        {
            while (at + 1 < line.size() && !isalpha(static_cast<unsigned char>(line[at + 1])))
            {
                ++at;
            }
            ++at;
            continue;
        }
        columns += (ch & 0xC0) != 0x80 && ch >= 0x20 ? 1 : 0;
    }
    return columns;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// An image of `kiB` that never runs off into its own bytes, as S-records (past 64 KiB), ended
// with an S8 record, which srec_cat leaves out when no start address is given.
std::string MegaImage(const TempDir& dir, size_t kiB)
{
    Bytes image = ProgramBytes(kiB * 1024, 0x6B);
    image[0] = 0xFF; // a jump to itself
    image[1] = 0xCF;
    std::string binary = dir.file("app.bin", std::string(image.begin(), image.end()));
    std::string file = dir.path() + "/app.srec";
    std::string command = "srec_cat '" + binary + "' -binary -o '" + file +
                          "' -motorola && echo S804000000FB >> '" + file + "'";
    return system(command.c_str()) == 0 ? file : std::string();
}

class MegaOnAScreen : public ::testing::TestWithParam<MegaCase>
{
};

} // namespace

// No line is wider than the terminal while a Mega takes a large program, and the rows still
// show the passes: one mark per so many pages.
TEST_P(MegaOnAScreen, NoLineIsWiderThanTheTerminal)
{
    const MegaCase& c = GetParam();
    TempDir dir;
    std::string file = MegaImage(dir, c.imageKiB);
    ASSERT_FALSE(file.empty());
    AvrBoard board(AVR_BOARD_BINARY, StockForm(c.kind).args());
    ASSERT_TRUE(board.waitReady());
    std::vector<std::string> args = {"--reset",        "--exit", "-p",
                                     board.linePath(), "-b",     std::to_string(c.kind.baud)};
    args.insert(args.end(), c.protocol.begin(), c.protocol.end());
    args.push_back(file);
    TarvikProcess::Screen screen;
    screen.columns = 80;
    TarvikProcess tarvik(args, screen);
    ExitInfo exit = tarvik.wait(Millis(110000));
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.screen();
    std::string shown = tarvik.screen();
    ASSERT_TRUE(Contains(shown, "\n  Verifying - #")) << shown;
    size_t pages = c.imageKiB * 1024 / c.kind.pageSize;
    for (const std::string& line : Lines(shown))
    {
        EXPECT_LE(Columns(line), 80u) << line << "\n" << shown;
        if (line.rfind("Programming - ", 0) == 0)
        {
            size_t marks = line.size() - std::string("Programming - ").size();
            EXPECT_GT(marks, 40u) << line;
            EXPECT_LT(marks, pages) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Megas, MegaOnAScreen,
    ::testing::Values(MegaCase{"mega2560_140kib", kStk500v2ATmega2560, 140, {"--stk500v2"}},
                      MegaCase{"mega1280_120kib", kATmegaBootATmega1280, 120, {}}),
    [](const auto& info) { return std::string(info.param.name); });

#endif
