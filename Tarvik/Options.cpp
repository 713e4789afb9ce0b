#include "Options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "Hints.h"
#include "Log.h"
#include "NearName.h"
#include "OptionHelp.h"
#include "Protocols.h"

// The project's version, from the build.
#ifndef TARVIK_VERSION
#error "TARVIK_VERSION is defined by the build, from the project's version"
#endif

const ProtocolRow& Options::Protocol() const
{
    return protocol != nullptr ? *protocol : DefaultProtocol();
}

bool Options::asks() const
{
    return resetLine || Protocol().asksBootloader;
}

bool Options::resets() const
{
    return resetLine || Protocol().resetsBoard;
}

namespace
{

// Options beyond the terminal's, long forms only; their values lie outside the range of the
// short options' letters. A protocol's own option is given the value kProtocolOption plus its
// row's place in the table.
enum
{
    OPT_RESET = 256,
    OPT_EXIT,
    OPT_WATCH,
    OPT_WAIT,
    OPT_STALL,
    OPT_RECONNECT,
    OPT_TIMESTAMPS,
    OPT_LOG,
    OPT_SKIP_SAME,
    OPT_READ,
    OPT_READ_ALL,
    OPT_ERASE,
    OPT_VERSION,
    OPT_LIST_PORTS,
    OPT_TEXT,
    OPT_NO_MEMORY,
    OPT_TERMINAL_BAUD,
    OPT_PORTS,
    OPT_JSON,
    OPT_EEPROM,
    OPT_READ_EEPROM,
    OPT_FORCE_EEPROM,
    OPT_INFO,
    OPT_FORCE,
};
const int kProtocolOption = 1000;

struct OptionRow
{
    const char* name;
    int hasArg;
    int value; // a letter for the options that have one
};

// The terminal's options, the protocols' with a letter among them, in the order of their names.
const OptionRow kTerminalOptions[] = {
    {"baud", required_argument, 'b'}, {"debug", no_argument, 'd'},
    {"dongle", no_argument, 'g'},     {"help", no_argument, 'h'},
    {"port", required_argument, 'p'}, {"verbose", no_argument, 'v'},
};

// The options beyond the terminal's, the protocols' long-only options among them.
const OptionRow kExtendedOptions[] = {
    {"reset", no_argument, OPT_RESET},
    {"exit", no_argument, OPT_EXIT},
    {"watch", no_argument, OPT_WATCH},
    {"wait", required_argument, OPT_WAIT},
    {"stall", required_argument, OPT_STALL},
    {"reconnect", no_argument, OPT_RECONNECT},
    {"timestamps", no_argument, OPT_TIMESTAMPS},
    {"log", required_argument, OPT_LOG},
    {"skip-same", no_argument, OPT_SKIP_SAME},
    {"read", required_argument, OPT_READ},
    {"read-all", no_argument, OPT_READ_ALL},
    {"erase", no_argument, OPT_ERASE},
    {"version", no_argument, OPT_VERSION},
    // The letter of --help, so that an abbreviation of --help is still one of it alone; the
    // parser's index tells the two apart.
    {"help-all", no_argument, 'h'},
    {"list-ports", no_argument, OPT_LIST_PORTS},
    {"text", no_argument, OPT_TEXT},
    {"no-memory", no_argument, OPT_NO_MEMORY},
    {"terminal-baud", required_argument, OPT_TERMINAL_BAUD},
    {"ports", required_argument, OPT_PORTS},
    {"json", no_argument, OPT_JSON},
    {"eeprom", required_argument, OPT_EEPROM},
    {"read-eeprom", required_argument, OPT_READ_EEPROM},
    {"force-eeprom", no_argument, OPT_FORCE_EEPROM},
    {"info", no_argument, OPT_INFO},
    {"force", no_argument, OPT_FORCE},
};

int ProtocolValue(const ProtocolRow& row)
{
    return row.shortOption != 0 ? row.shortOption : kProtocolOption + int(&row - kProtocols);
}

// The table getopt_long is given: the terminal's options and the protocols' that have a letter,
// in the order of their names, then the rest; the all-zero row at its end.
std::vector<option> LongOptionTable()
{
    std::vector<option> table;
    for (const OptionRow& row : kTerminalOptions)
    {
        table.push_back({row.name, row.hasArg, nullptr, row.value});
    }
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        if (kProtocols[p].shortOption != 0)
        {
            table.push_back(
                {kProtocols[p].longOption, no_argument, nullptr, ProtocolValue(kProtocols[p])});
        }
    }
    std::sort(table.begin(), table.end(),
              [](const option& a, const option& b) { return strcmp(a.name, b.name) < 0; });
    for (const OptionRow& row : kExtendedOptions)
    {
        table.push_back({row.name, row.hasArg, nullptr, row.value});
    }
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        if (kProtocols[p].shortOption == 0)
        {
            table.push_back(
                {kProtocols[p].longOption, no_argument, nullptr, ProtocolValue(kProtocols[p])});
        }
    }
    table.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// The letters, in order, with a colon after those that take a value: "b:dhmp:sv".
std::string ShortOptionText()
{
    std::vector<std::pair<char, bool>> letters;
    for (const OptionRow& row : kTerminalOptions)
    {
        if (row.value < 128 && row.value != 'g')
        {
            letters.push_back({char(row.value), row.hasArg == required_argument});
        }
    }
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        if (kProtocols[p].shortOption != 0)
        {
            letters.push_back({kProtocols[p].shortOption, false});
        }
    }
    std::sort(letters.begin(), letters.end());
    std::string text;
    for (const auto& letter : letters)
    {
        text += letter.first;
        if (letter.second)
        {
            text += ':';
        }
    }
    return text;
}

// The row whose option has this value; null for none.
const ProtocolRow* ProtocolOfValue(int value)
{
    for (size_t p = 0; p < kProtocolCount; ++p)
    {
        if (ProtocolValue(kProtocols[p]) == value)
        {
            return &kProtocols[p];
        }
    }
    return nullptr;
}

// A protocol option: a second, different one than before refuses the run. STK500 is the
// default: -s never overrides another protocol.
void ChooseProtocol(Options* o, const ProtocolRow* row)
{
    if (row == &DefaultProtocol() && row->shortOption != 0)
    {
        o->stk500Given = true;
        return;
    }
    if (o->protocol != nullptr && o->protocol != row)
    {
        o->otherProtocol = row;
        return;
    }
    o->protocol = row;
}

void Usage()
{
    fprintf(stderr, "Usage: Tarvik <option(s)> <file>\n");
    fprintf(stderr, "  Download a program via serial/i2c\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  -b, --baud=baud   Set the baudrate used\n");
    fprintf(stderr, "  -h, --help        Display this message\n");
    fprintf(stderr, "  -m, --megaload    Use megaload 2.3 protocol\n");
    fprintf(stderr, "  -s, --stk500      Use stk500 bootloader protocol (default)\n");
    fprintf(stderr, "  -v, --verbose     Turn on verbose messages\n");
}

// The usage text lists five options; at a terminal one more line says where the rest are.
void UsageAtTheDesk()
{
    Usage();
    if (HintsWanted())
    {
        fprintf(stderr, "All options: tarvik --help-all, or man tarvik\n");
    }
}

// True when `name` is a long option or an abbreviation the parser takes for one or more of them
// (the parser's own complaint then lists the possibilities).
bool IsOptionOrItsStart(const std::string& name, const std::vector<std::string>& names)
{
    for (const std::string& known : names)
    {
        if (known.compare(0, name.size(), name) == 0)
        {
            return true;
        }
    }
    return false;
}

// True when `arg` (one dash, then letters) is a row of short options the parser takes: each
// letter one of them, up to one that takes the rest as its value.
bool IsShortOptionRow(const std::string& arg, const std::string& shortText)
{
    for (size_t at = 1; at < arg.size(); ++at)
    {
        size_t letter = arg[at] == ':' ? std::string::npos : shortText.find(arg[at]);
        if (letter == std::string::npos)
        {
            return false;
        }
        if (letter + 1 < shortText.size() && shortText[letter + 1] == ':')
        {
            return true;
        }
    }
    return true;
}

// The long option a refused argument was meant to be: "--rest" for --reset, and "-reset", which
// the parser reads as the letters r, e, s ..., for --reset too. Empty when none is near.
std::string MeantOption(const std::string& arg, const std::vector<std::string>& names,
                        const std::string& shortText)
{
    bool twoDashes = arg.compare(0, 2, "--") == 0;
    if (!twoDashes && (arg.size() <= 2 || arg[0] != '-' || IsShortOptionRow(arg, shortText)))
    {
        return std::string();
    }
    std::string name = arg.substr(twoDashes ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name.empty() || (twoDashes && IsOptionOrItsStart(name, names)))
    {
        return std::string();
    }
    for (const std::string& known : names)
    {
        if (known == name)
        {
            return known;
        }
    }
    return NearestName(name, names);
}

// After the parser's complaint and the usage, at a terminal: the option the first refused
// argument was meant to be, where one is near it.
void SuggestOption(int argc, char** argv)
{
    if (!HintsWanted())
    {
        return;
    }
    const std::vector<std::string> names = LongOptionNames();
    const std::string shortText = ShortOptionText();
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
    {
        std::string meant = MeantOption(argv[i], names, shortText);
        if (!meant.empty())
        {
            fprintf(stderr, "Unknown option '%s': did you mean --%s?\n", argv[i], meant.c_str());
            return;
        }
    }
}

// A time given in seconds, fractions allowed, from a millisecond up to a day.
bool ParseSeconds(const char* option, const char* text, uint32_t* ms)
{
    char* end = nullptr;
    errno = 0;
    double seconds = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(seconds >= 0.001 && seconds <= 86400))
    {
        fprintf(stderr, "Invalid time for --%s: '%s' (give seconds, e.g. --%s=20)\n", option, text,
                option);
        return false;
    }
    *ms = static_cast<uint32_t>(seconds * 1000 + 0.5);
    return true;
}

// "auto", or a rate the port is to take: any, not only the table's (250000, 1000000).
bool ParseTerminalBaud(Options* o, const char* text)
{
    if (strcmp(text, "auto") == 0)
    {
        o->terminalBaudAuto = true;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long rate = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || rate < 50 || rate > 4000000)
    {
        fprintf(stderr,
                "Invalid rate for --terminal-baud: '%s' (give a rate from 50 to 4000000, e.g. "
                "--terminal-baud=9600, or --terminal-baud=auto)\n",
                text);
        return false;
    }
    o->terminalBaud = static_cast<uint32_t>(rate);
    return true;
}

bool ParseFileName(const char* option, const char* text, const char** path)
{
    if (text[0] == '\0')
    {
        fprintf(stderr, "--%s needs a file name\n", option);
        return false;
    }
    *path = text;
    return true;
}

// False when the option's value is refused; the message is out.
bool ApplyLongOption(Options* o, int opt, const char* arg)
{
    o->extended = true;
    if (const ProtocolRow* row = ProtocolOfValue(opt))
    {
        ChooseProtocol(o, row);
        return true;
    }
    switch (opt)
    {
    case OPT_RESET:
        o->resetLine = true;
        return true;
    case OPT_EXIT:
        o->exitAfterDownload = true;
        return true;
    case OPT_WATCH:
        o->watchFile = true;
        return true;
    case OPT_WAIT:
        o->waitGiven = true;
        return ParseSeconds("wait", arg, &o->waitMs);
    case OPT_STALL:
        return ParseSeconds("stall", arg, &o->stallMs);
    case OPT_RECONNECT:
        o->reconnect = true;
        return true;
    case OPT_TIMESTAMPS:
        o->timestamps = true;
        return true;
    case OPT_LOG:
        return ParseFileName("log", arg, &o->logPath);
    case OPT_SKIP_SAME:
        o->skipSame = true;
        return true;
    case OPT_READ:
        return ParseFileName("read", arg, &o->readPath);
    case OPT_READ_ALL:
        o->readAll = true;
        return true;
    case OPT_ERASE:
        o->erase = true;
        return true;
    case OPT_LIST_PORTS:
        o->listPorts = true;
        return true;
    case OPT_TEXT:
        o->text = true;
        return true;
    case OPT_NO_MEMORY:
        o->noMemory = true;
        return true;
    case OPT_TERMINAL_BAUD:
        return ParseTerminalBaud(o, arg);
    case OPT_PORTS:
        if (arg[0] == '\0')
        {
            fprintf(stderr, "--ports needs the ports: --ports=ttyACM0,ttyACM1 or --ports=all\n");
            return false;
        }
        o->portsList = arg;
        return true;
    case OPT_JSON:
        o->json = true;
        return true;
    case OPT_EEPROM:
        return ParseFileName("eeprom", arg, &o->eepromPath);
    case OPT_READ_EEPROM:
        return ParseFileName("read-eeprom", arg, &o->readEepromPath);
    case OPT_FORCE_EEPROM:
        o->forceEeprom = true;
        return true;
    case OPT_INFO:
        o->info = true;
        return true;
    case OPT_FORCE:
        o->force = true;
        return true;
    }
    return true;
}

// -1 when the run may go on, otherwise its exit status: the usage text or the version was asked
// for, or an option was refused.
int ParseOptions(int argc, char** argv, Options* o, bool* portGiven)
{
    const std::vector<option> table = LongOptionTable();
    const std::string shortText = ShortOptionText();
    int opt;
    int index = -1;
    while ((opt = getopt_long(argc, argv, shortText.c_str(), table.data(), &index)) != -1)
    {
        bool helpAll =
            opt == 'h' && index >= 0 && strcmp(table[size_t(index)].name, "help-all") == 0;
        index = -1;
        switch (opt)
        {
        case 'b':
            o->baudStr = optarg;
            break;
        case 'd':
            gDebug = 1;
            break;
        case 'g':
            o->dongle = true;
            break;
        case 'p':
            o->portStr = optarg;
            *portGiven = true;
            break;
        case 'v':
            gVerbose = 1;
            break;
        case '?':
            UsageAtTheDesk();
            SuggestOption(argc, argv);
            return 1;
        case 'h':
            if (helpAll)
            {
                PrintAllOptions(stdout);
                return 0;
            }
            UsageAtTheDesk();
            return 1;
        case OPT_VERSION:
            printf("tarvik %s\n", TARVIK_VERSION);
            return 0;
        default:
            if (opt < 128)
            {
                // A protocol's letter: one of the terminal's options, not an extension.
                if (const ProtocolRow* row = ProtocolOfValue(opt))
                {
                    ChooseProtocol(o, row);
                }
            }
            else if (!ApplyLongOption(o, opt, optarg))
            {
                return 1;
            }
            break;
        }
    }
    return -1;
}

bool Refuse(const char* message)
{
    fprintf(stderr, "%s\n", message);
    return false;
}

bool CheckReadCombinations(const Options& o)
{
    const ProtocolRow& protocol = o.Protocol();
    if (o.programPath != nullptr)
    {
        return Refuse("--read cannot be used with a program file: one job per run (read the "
                      "flash first, then download in a second run)");
    }
    if (o.watchFile)
    {
        return Refuse("--read and --watch cannot be used together");
    }
    if (!protocol.readsBack)
    {
        fprintf(stderr, "--read needs a bootloader that can read its flash back: %s cannot\n",
                protocol.name);
        return false;
    }
    if (o.erase)
    {
        return Refuse("--erase goes with a program file: it erases the pages the file leaves "
                      "out");
    }
    if (o.eepromPath != nullptr)
    {
        return Refuse("--read cannot be used with --eeprom: one job per run (read the flash "
                      "first, then write the EEPROM in a second run)");
    }
    return true;
}

// The EEPROM's options: what the protocol's engine moves, and one job per run.
bool CheckEepromCombinations(const Options& o)
{
    const ProtocolRow& protocol = o.Protocol();
    bool eeprom = o.eepromPath != nullptr || o.readEepromPath != nullptr;
    if (o.forceEeprom && !eeprom)
    {
        return Refuse("--force-eeprom goes with --eeprom=FILE or --read-eeprom=FILE");
    }
    if (!eeprom)
    {
        return true;
    }
    const char* option = o.eepromPath != nullptr ? "eeprom" : "read-eeprom";
    if (!protocol.movesEeprom)
    {
        fprintf(stderr, "--%s needs a protocol that moves the EEPROM: %s does not\n", option,
                protocol.name);
        return false;
    }
    if (o.watchFile)
    {
        fprintf(stderr,
                "--%s and --watch cannot be used together: a watched file is downloaded "
                "again and again\n",
                option);
        return false;
    }
    if (o.readEepromPath != nullptr && (o.programPath != nullptr || o.eepromPath != nullptr))
    {
        return Refuse("--read-eeprom cannot be used with a program file or --eeprom: one job per "
                      "run (save the EEPROM first, then write in a second run)");
    }
    return true;
}

// --info reads what the board is and can do, and writes nothing: it goes alone.
bool CheckInfoCombinations(const Options& o)
{
    if (o.programPath != nullptr || o.readPath != nullptr || o.eepromPath != nullptr ||
        o.readEepromPath != nullptr)
    {
        return Refuse("--info goes alone: it shows what the board is and can do and moves "
                      "nothing (give no program file, --read, --eeprom or --read-eeprom)");
    }
    if (o.watchFile || o.ManyBoards())
    {
        return Refuse("--info cannot be used with --watch or --ports: it asks one board once");
    }
    if (!o.Protocol().movesEeprom)
    {
        fprintf(stderr, "--info needs a protocol whose bootloader tells what it is: %s does not\n",
                o.Protocol().name);
        return false;
    }
    return true;
}

// Many boards at once: each gets the same file, in a run that ends with their results.
bool CheckManyBoards(const Options& o, bool portGiven)
{
    if (portGiven)
    {
        return Refuse("-p and --ports cannot be used together: give every port in --ports");
    }
    if (o.dongle)
    {
        return Refuse("--dongle cannot be used with --ports: the dongle is on one line");
    }
    if (o.readPath != nullptr || o.readEepromPath != nullptr)
    {
        fprintf(stderr,
                "--%s cannot be used with --ports: each board's %s would go to the same "
                "file\n",
                o.readPath != nullptr ? "read" : "read-eeprom",
                o.readPath != nullptr ? "flash" : "EEPROM");
        return false;
    }
    if (o.info)
    {
        return Refuse("--info cannot be used with --watch or --ports: it asks one board once");
    }
    if (o.logPath != nullptr)
    {
        return Refuse("--log cannot be used with --ports: the boards' text would go to one file");
    }
    if (o.programPath == nullptr)
    {
        return Refuse("--ports needs a program file to download into every board");
    }
    if (o.exitAfterDownload && o.watchFile)
    {
        return Refuse("--watch and --exit cannot be used together: a watched file is downloaded "
                      "again and again");
    }
    return true;
}

// The combinations that cannot work, refused before anything is opened.
bool CheckCombinations(const Options& o, bool portGiven)
{
    if (o.ManyBoards() && !CheckManyBoards(o, portGiven))
    {
        return false;
    }
    if (o.info && !CheckInfoCombinations(o))
    {
        return false;
    }
    if (o.json && !o.ManyBoards() && !o.exitAfterDownload && !o.info)
    {
        return Refuse("--json goes with --exit, --ports or --list-ports: it writes the results "
                      "of a run that ends by itself");
    }
    if (o.exitAfterDownload && o.watchFile)
    {
        return Refuse("--watch and --exit cannot be used together: a watched file is downloaded "
                      "again and again");
    }
    if (o.text && o.dongle)
    {
        return Refuse("--text and --dongle cannot be used together: the dongle answers in framed "
                      "packets");
    }
    if (o.otherProtocol != nullptr)
    {
        // Named in the table's order, whatever the order of the options.
        bool tableOrder = o.protocol < o.otherProtocol;
        fprintf(stderr, "%s and %s cannot be used together: choose one protocol\n",
                (tableOrder ? o.protocol : o.otherProtocol)->option,
                (tableOrder ? o.otherProtocol : o.protocol)->option);
        return false;
    }
    const ProtocolRow& protocol = o.Protocol();
    if (!CheckEepromCombinations(o))
    {
        return false;
    }
    if (o.readPath != nullptr)
    {
        return CheckReadCombinations(o);
    }
    if (o.readAll)
    {
        return Refuse("--read-all goes with --read=FILE");
    }
    bool eepromJob = o.eepromPath != nullptr || o.readEepromPath != nullptr || o.info;
    if (o.programPath == nullptr && !eepromJob && (o.exitAfterDownload || o.watchFile))
    {
        fprintf(stderr, "--%s needs a program file to download\n",
                o.exitAfterDownload ? "exit" : "watch");
        return false;
    }
    if (o.skipSame && !protocol.readsBack)
    {
        fprintf(stderr, "--skip-same needs a bootloader that can read its flash back: %s cannot\n",
                protocol.name);
        return false;
    }
    if (o.skipSame && !protocol.comparesFirst)
    {
        fprintf(stderr, "--skip-same cannot be used with %s: %s\n", protocol.option,
                protocol.whyNoSkipSame);
        return false;
    }
    return true;
}

} // namespace

std::vector<std::string> LongOptionNames()
{
    std::vector<std::string> names;
    for (const option& row : LongOptionTable())
    {
        if (row.name != nullptr)
        {
            names.push_back(row.name);
        }
    }
    return names;
}

int ParseCommandLine(int argc, char** argv, Options* options)
{
    bool portGiven = false;
    int status = ParseOptions(argc, argv, options, &portGiven);
    if (status >= 0)
    {
        return status;
    }
    if (argc - optind > 1)
    {
        fprintf(stderr, "Only one download file supported\n");
        return 1;
    }
    if (optind < argc)
    {
        options->programPath = argv[optind];
    }
    // A listing opens no port and downloads nothing: the other options do not matter to it.
    if (!options->listPorts && !CheckCombinations(*options, portGiven))
    {
        return 1;
    }
    // Many boards without --watch end as --exit ends: with the result; and so does --info.
    if ((options->ManyBoards() && !options->watchFile) || options->info)
    {
        options->exitAfterDownload = true;
    }
    return -1;
}
