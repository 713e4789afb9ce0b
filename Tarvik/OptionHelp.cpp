/*
 * Prints the long help from one table, kHelp, walked from top to bottom. PrintAllOptions tells
 * three kinds of row apart by which pointer is null: a group's heading, an ordinary option, or the
 * place where PrintProtocolOptions fills in the rows of kProtocols. Both kinds of option line go
 * through PrintOption, so their columns agree. A protocol added to kProtocols therefore shows up
 * here without a change to kHelp.
 */
#include "OptionHelp.h"

#include <string>

#include "Protocols.h"

namespace
{

// At most one of the two pointers is null in a row. The printing loop tests `option` first, so a
// row with both null would be taken for a heading and print a null text.
struct HelpLine
{
    const char* option; // as typed, with its value's name; null: `text` heads a group
    const char* text;   // null: the protocols' rows, each with its option and its help
};

// Where the protocols' own options go: each row's, from the protocol table.
const char kProtocolRows[] = "protocols";

// In the order of the README's table of options, gathered into groups. Each line fits a terminal
// of 80 columns.
const HelpLine kHelp[] = {
    {nullptr, "The line:"},
    {"-b, --baud=RATE", "the line's rate: 50 to 230400 (default 38400)"},
    {"-p, --port=NAME", "the serial device; /dev/ in front of a bare name"},
    {nullptr, "The protocol and the bootloader:"},
    {kProtocolRows, nullptr},
    {"    --reset", "reset the board and ask for its bootloader"},
    {"    --no-memory", "no memory of what answered on the port before"},
    {nullptr, "Messages:"},
    {"-v, --verbose", "informational messages: port, rate, signature ..."},
    {"-d, --debug", "byte-level traces of every byte received and sent"},
    {nullptr, "The terminal:"},
    {"    --dongle", "the keys r, w and c drive the I2C serial dongle"},
    {"    --terminal-baud=RATE", "its own rate after a download; auto finds it"},
    {"    --text", "the target's output is text only (sketches)"},
    {"    --timestamps", "each line of target text starts with the time"},
    {"    --log=FILE", "append the target's text to FILE"},
    {nullptr, "The download:"},
    {"    --erase", "the pages the file leaves out are written erased"},
    {"    --skip-same", "read each page first, write only those that differ"},
    {"    --read=FILE", "save the flash to FILE as Intel HEX instead"},
    {"    --read-all", "with --read: the bootloader's section too"},
    {"    --eeprom=FILE", "write FILE's bytes into the EEPROM, then verify"},
    {"    --read-eeprom=FILE", "save the whole EEPROM to FILE as Intel HEX"},
    {"    --force-eeprom", "EEPROM on a bootloader tarvik does not know"},
    {"    --force", "a file without a vector table, under urboot"},
    {nullptr, "The run:"},
    {"    --exit", "end with the download's result (status 0 or 1)"},
    {"    --watch", "download the file again whenever it changes"},
    {"    --reconnect", "when the port goes away, wait for it to come back"},
    {"    --wait=SECONDS", "how long the bootloader may take (default 10)"},
    {"    --stall=SECONDS", "how long a download may fall silent (default 3)"},
    {"    --ports=LIST", "the same program into many boards (names, or all)"},
    {"    --json", "the results as JSON Lines on standard output"},
    {nullptr, "Information:"},
    {"    --info", "the chip, the bootloader and what it can do"},
    {"    --list-ports", "the serial ports, and the board each looks like"},
    {"    --version", "the version"},
    {"-h, --help", "the short usage text"},
    {"    --help-all", "this list"},
};

// The text starts after 29 characters: two spaces, the option padded to 26, one space. That leaves
// 51 for the text in 80 columns. A longer option is not cut but pushes its text to the right.
void PrintOption(FILE* out, const std::string& option, const char* text)
{
    fprintf(out, "  %-26s %s\n", option.c_str(), text);
}

// The letter ones first ("-m, --megaload"), then the long ones, each in the table's order.
void PrintProtocolOptions(FILE* out)
{
    // Two passes over the same table group the rows without sorting or copying them; each row
    // matches exactly one pass.
    for (bool lettered : {true, false})
    {
        for (size_t p = 0; p < kProtocolCount; ++p)
        {
            const ProtocolRow& row = kProtocols[p];
            if ((row.shortOption != 0) != lettered)
            {
                continue;
            }
            // Four spaces stand where "-m, " would, so the long names line up. With the letter m
            // and the long name megaload the result is "-m, --megaload". The std::string around
            // "-" matters: a bare literal plus a char would move the pointer instead of joining
            // text.
            std::string option = lettered ? std::string("-") + row.shortOption + ", --" : "    --";
            PrintOption(out, option + row.longOption, row.help);
        }
    }
}

} // namespace

void PrintAllOptions(FILE* out)
{
    fprintf(out, "Usage: tarvik [options] [file]\n");
    fprintf(out, "  Downloads the program in file into an AVR through its bootloader, and is a\n");
    fprintf(out, "  serial terminal the rest of the time (without a file, only a terminal).\n");
    for (const HelpLine& line : kHelp)
    {
        if (line.option == nullptr)
        {
            fprintf(out, "\n%s\n", line.text);
        }
        else if (line.text == nullptr)
        {
            // The row's own `option` string is never printed; it only has to be non-null, so that
            // the row is not taken for a heading.
            PrintProtocolOptions(out);
        }
        else
        {
            PrintOption(out, line.option, line.text);
        }
    }
    fprintf(out, "\nEvery option in full: man tarvik\n");
}
