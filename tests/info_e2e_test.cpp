// --info through the built program on the chip-true boards running the stock bootloader images:
// what the board is and can do, the fuses where the bootloader reads them for real and never
// the 0x00 that optiboot answers, one JSON object under --json, status 0, and nothing written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AvrBoard.h"
#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

namespace
{

// Each test starts a board, waits until it is ready, runs the program once with `--info` against
// its line and compares the output with a full expected answer. The plain-text tests first load a
// known application, then stop the board to get its flash back and check that the application is
// intact and the EEPROM still reads 0xFF. The JSON test loads no application and checks only the
// exit status and the object printed. Each group of tests is compiled only where the build defines
// the binary of the board it runs on. This constant is the time limit given to every run.
const Millis kWait(30000);

// Built from the iterator range, so zero bytes are kept and the string is as long as the data.
std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// What --info shows after "Found: <chip>".
const char kUnoInfo[] = "Found: ATMega328P\n"
                        "\n"
                        "Chip:       ATMega328P, signature 1e 95 0f, 32768 bytes of flash, 1024 of "
                        "EEPROM\n"
                        "Bootloader: optiboot, version 4.4, in the top 512 bytes of the flash\n"
                        "Flash:      write yes, read yes\n"
                        "EEPROM:     write no, read no (it writes EEPROM data into the flash)\n"
                        "Fuses:      not readable through this bootloader\n"
                        "Lock bits:  not readable through this bootloader\n"
                        "\n"
                        "Starting...\n";

// Looked up in the output as one piece, so the order of the lines, the column spacing and the
// blank lines all count. The JSON test expects the same facts in another form: signature "1e9801"
// without spaces, and the lock bits as the number 0xcf.
const char kMegaInfo[] =
    "Found: ATMega2560\n"
    "\n"
    "Chip:       ATMega2560, signature 1e 98 01, 262144 bytes of flash, 4096 of EEPROM\n"
    "Bootloader: the Mega's STK500v2 bootloader, version 2.10, in the top 8192 bytes of the "
    "flash\n"
    "Flash:      write yes, read yes\n"
    "EEPROM:     write yes, read yes\n"
    "Fuses:      low 0xff, high 0xd8, extended 0xfd\n"
    "Lock bits:  0xcf\n"
    "\n"
    "Starting...\n";

const char kLeonardoInfo[] =
    "Found: ATMega32U4\n"
    "\n"
    "Chip:       ATMega32U4, signature 1e 95 87, 32768 bytes of flash, 1024 of EEPROM\n"
    "Bootloader: Caterina, version 1.0, in the top 4096 bytes of the flash\n"
    "Flash:      write yes, read yes\n"
    "EEPROM:     write yes, read yes\n"
    "Fuses:      low 0xff, high 0xd8, extended 0xfb\n"
    "Lock bits:  0xef\n"
    "\n"
    "Starting...\n";

} // namespace

#ifdef AVR_BOARD_BINARY

namespace
{

// One board and the text it must produce. `protocol` holds the extra arguments that select a
// protocol; left empty, as for the Uno, none is passed.
struct InfoCase
{
    const char* name;
    BoardKind kind;
    std::vector<std::string> protocol;
    const char* shown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `InfoCase`. Failures then name the case instead of dumping the struct's bytes.
void PrintTo(const InfoCase& c, std::ostream* out)
{
    *out << c.name;
}

class InfoOnStockBoard : public ::testing::TestWithParam<InfoCase>
{
};

} // namespace

// The board is left as it was: its application and EEPROM (the Uno's optiboot is never sent an
// EEPROM command, which would write into its flash) and nothing summed up, since nothing moved.
TEST_P(InfoOnStockBoard, ShowsWhatTheBoardIsAndCanDoAndWritesNothing)
{
    const InfoCase& c = GetParam();
    TempDir dir;
    std::string hello = DemoFile(HELLO_DIR, "hello", c.kind, "bin");
    // The same file is loaded into the board below, so these bytes are the reference for the flash
    // read back at the end.
    Bytes application = ReadWholeFile(hello);
    BoardOptions options = StockForm(c.kind);
    // Must be set before `options.args()` turns the options into the board's arguments.
    options.loadFlash = hello;
    AvrBoard board(AVR_BOARD_BINARY, options.args());
    ASSERT_TRUE(board.waitReady());

    std::vector<std::string> args = {"--reset",        "--no-memory", "-p",
                                     board.linePath(), "-b",          std::to_string(c.kind.baud)};
    args.insert(args.end(), c.protocol.begin(), c.protocol.end());
    args.push_back("--info");
    RunResult run = RunTarvik(args, kWait);
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, c.shown)) << run.out;
    EXPECT_FALSE(Contains(run.out, "Wrote")) << run.out;
    EXPECT_FALSE(Contains(run.out, "ERROR")) << run.out;

    Bytes flash;
    // `stop` fills `flash`, so the contents can be compared only after this call.
    ASSERT_TRUE(board.stop(flash).finished);
    // An assertion rather than an expectation, because the next line would read past the end of a
    // shorter flash.
    ASSERT_GE(flash.size(), application.size());
    // Only the application's own length is compared; the flash beyond it also holds the
    // bootloader.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + application.size()), application);
    // 0xFF is what erased EEPROM reads. The expected length comes from the board, so the same
    // check serves the 1024 bytes of the Uno and the 4096 of the Mega.
    EXPECT_EQ(board.eeprom(), Bytes(board.eeprom().size(), 0xFF));
}

// These run as `Boards/InfoOnStockBoard.…/uno_optiboot` and `/mega2560`. The JSON test below is a
// plain `TEST` that shares only the suite name, without the `Boards/` prefix or the fixture's
// parameter.
INSTANTIATE_TEST_SUITE_P(
    Boards, InfoOnStockBoard,
    ::testing::Values(InfoCase{"uno_optiboot", kOptibootATmega328P, {}, kUnoInfo},
                      InfoCase{"mega2560", kStk500v2ATmega2560, {"--stk500v2"}, kMegaInfo}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

// Under --json standard output is one object, and the fuses the Mega's bootloader reads are in
// it; the Uno's are null, not 0.
TEST(InfoOnStockBoard, UnderJsonIsOneObject)
{
    struct Case
    {
        BoardKind kind;
        std::vector<std::string> protocol;
        // Everything but `port` and `usb`, which are added in the loop. Nested lists of
        // string-first pairs become JSON objects.
        nlohmann::json expected;
    } cases[] = {
        {kStk500v2ATmega2560,
         {"--stk500v2"},
         {{"chip", "ATMega2560"},
          {"signature", "1e9801"},
          {"flash_bytes", 262144},
          {"eeprom_bytes", 4096},
          {"bootloader", "the Mega's STK500v2 bootloader"},
          {"bootloader_version", "2.10"},
          {"bootloader_bytes", 8192},
          {"can",
           {{"write_flash", true},
            {"read_flash", true},
            {"write_eeprom", true},
            {"read_eeprom", true},
            {"read_fuses", true}}},
          {"fuses", {{"low", 0xff}, {"high", 0xd8}, {"extended", 0xfd}, {"lock", 0xcf}}},
          {"protocol", "STK500v2"},
          {"rate", 115200},
          {"result", "identified"}}},
        {kOptibootATmega328P,
         {},
         {{"chip", "ATMega328P"},
          {"signature", "1e950f"},
          {"flash_bytes", 32768},
          {"eeprom_bytes", 1024},
          {"bootloader", "optiboot"},
          {"bootloader_version", "4.4"},
          {"bootloader_bytes", 512},
          {"can",
           {{"write_flash", true},
            {"read_flash", true},
            {"write_eeprom", false},
            {"read_eeprom", false},
            {"read_fuses", false}}},
          {"fuses", nullptr},
          {"protocol", "STK500"},
          {"rate", 115200},
          {"result", "identified"}}},
    };
    for (const Case& c : cases)
    {
        AvrBoard board(AVR_BOARD_BINARY, StockForm(c.kind).args());
        ASSERT_TRUE(board.waitReady());
        std::vector<std::string> args = {"--reset",
                                         "--no-memory",
                                         "--json",
                                         "-p",
                                         board.linePath(),
                                         "-b",
                                         std::to_string(c.kind.baud)};
        args.insert(args.end(), c.protocol.begin(), c.protocol.end());
        args.push_back("--info");
        RunResult run = RunTarvik(args, kWait);
        EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
        // A single newline means a single line of output, so any progress text on a line of its
        // own fails here before parsing is tried.
        ASSERT_EQ(Occurrences(run.out, "\n"), 1u) << run.out;
        nlohmann::json object = nlohmann::json::parse(run.out);
        nlohmann::json expected = c.expected;
        // Known only once the board runs, so it can't be in the table.
        expected["port"] = board.linePath();
        expected["usb"] = nullptr;
        // Compares whole objects: a missing or additional key fails as a wrong value does, while
        // key order doesn't matter. `usb` and the Uno's `fuses` must therefore be present and
        // null, not left out.
        EXPECT_EQ(object, expected) << object.dump(2);
        Bytes flash;
        board.stop(flash);
    }
}

#endif // AVR_BOARD_BINARY

#ifdef LEONARDO_BOARD_BINARY

TEST(InfoOnLeonardo, ShowsCaterinaAndTheFusesItReads)
{
    TempDir dir;
    Bytes application = ProgramBytes(1024, 0x11);
    LeonardoOptions options;
    // The board takes its flash contents as a file path, so the generated bytes are written out
    // first.
    options.loadFlash = dir.file("app.bin", Text(application));
    LeonardoBoard board(LEONARDO_BOARD_BINARY, options);
    ASSERT_TRUE(board.waitReady());

    RunResult run = RunTarvik({"--reset", "--avr109", "-p", board.appLink(), "--info"}, kWait);
    EXPECT_TRUE(run.exit.exited && run.exit.code == 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, kLeonardoInfo)) << run.out;

    Bytes flash;
    ASSERT_TRUE(board.stop(flash).finished);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 1024), application);
    // 1024 is the EEPROM size that `kLeonardoInfo` states for this chip.
    EXPECT_EQ(board.dumpedEeprom(), Bytes(1024, 0xFF));
}

#endif // LEONARDO_BOARD_BINARY
