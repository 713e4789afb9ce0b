#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "DownloadImage.h"
#include "Log.h"
#include "Protocols.h"

// The project's version, from the build.
#ifndef TARVIK_VERSION
#error "TARVIK_VERSION is defined by the build, from the project's version"
#endif

Options gOptions;

const ProtocolRow& Options::Protocol() const
{
    return protocol != nullptr ? *protocol : DefaultProtocol();
}

bool RunHasAJob()
{
    return gDownloadFileName != nullptr || gOptions.readPath != nullptr;
}

bool Options::asks() const
{
    return resetLine || Protocol().asksBootloader;
}

bool Options::resets() const
{
    return resetLine || Protocol().resetsBoard;
}

// A protocol option: a second, different one than before refuses the run.
static void ChooseProtocol(const char* name)
{
    const ProtocolRow* row = ProtocolNamed(name);
    if (gOptions.protocol != nullptr && gOptions.protocol != row)
    {
        gOptions.otherProtocol = row;
        return;
    }
    gOptions.protocol = row;
}

static const char gShortOption[] = "b:dhmp:sv";

// Options beyond the terminal's, long forms only; their values lie outside the range of the
// short options' letters.
enum
{
    OPT_RESET = 256,
    OPT_EXIT,
    OPT_WATCH,
    OPT_WAIT,
    OPT_STALL,
    OPT_STK500V2,
    OPT_RECONNECT,
    OPT_TIMESTAMPS,
    OPT_LOG,
    OPT_SKIP_SAME,
    OPT_READ,
    OPT_READ_ALL,
    OPT_ERASE,
    OPT_VERSION,
    OPT_LIST_PORTS,
    OPT_AVR109,
    OPT_TEXT,
    OPT_NO_MEMORY,
    OPT_TERMINAL_BAUD,
};

static const struct option gLongOption[] = {
    {"baud", required_argument, nullptr, 'b'},
    {"debug", no_argument, nullptr, 'd'},
    {"dongle", no_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"megaload", no_argument, nullptr, 'm'},
    {"port", required_argument, nullptr, 'p'},
    {"stk500", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"reset", no_argument, nullptr, OPT_RESET},
    {"exit", no_argument, nullptr, OPT_EXIT},
    {"watch", no_argument, nullptr, OPT_WATCH},
    {"wait", required_argument, nullptr, OPT_WAIT},
    {"stall", required_argument, nullptr, OPT_STALL},
    {"stk500v2", no_argument, nullptr, OPT_STK500V2},
    {"reconnect", no_argument, nullptr, OPT_RECONNECT},
    {"timestamps", no_argument, nullptr, OPT_TIMESTAMPS},
    {"log", required_argument, nullptr, OPT_LOG},
    {"skip-same", no_argument, nullptr, OPT_SKIP_SAME},
    {"read", required_argument, nullptr, OPT_READ},
    {"read-all", no_argument, nullptr, OPT_READ_ALL},
    {"erase", no_argument, nullptr, OPT_ERASE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"list-ports", no_argument, nullptr, OPT_LIST_PORTS},
    {"avr109", no_argument, nullptr, OPT_AVR109},
    {"text", no_argument, nullptr, OPT_TEXT},
    {"no-memory", no_argument, nullptr, OPT_NO_MEMORY},
    {"terminal-baud", required_argument, nullptr, OPT_TERMINAL_BAUD},
    {nullptr, 0, nullptr, 0},
};

static void Usage()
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

// A time given in seconds, fractions allowed, from a millisecond up to a day.
static bool ParseSeconds(const char* option, const char* text, uint32_t* ms)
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
static bool ParseTerminalBaud(const char* text)
{
    if (strcmp(text, "auto") == 0)
    {
        gOptions.terminalBaudAuto = true;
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
    gOptions.terminalBaud = static_cast<uint32_t>(rate);
    return true;
}

static bool ParseFileName(const char* option, const char* text, const char** path)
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
static bool ApplyLongOption(int opt, const char* arg)
{
    gOptions.extended = true;
    switch (opt)
    {
    case OPT_RESET:
        gOptions.resetLine = true;
        return true;
    case OPT_EXIT:
        gOptions.exitAfterDownload = true;
        return true;
    case OPT_WATCH:
        gOptions.watchFile = true;
        return true;
    case OPT_WAIT:
        return ParseSeconds("wait", arg, &gOptions.waitMs);
    case OPT_STALL:
        return ParseSeconds("stall", arg, &gOptions.stallMs);
    case OPT_STK500V2:
        ChooseProtocol("STK500v2");
        return true;
    case OPT_RECONNECT:
        gOptions.reconnect = true;
        return true;
    case OPT_TIMESTAMPS:
        gOptions.timestamps = true;
        return true;
    case OPT_LOG:
        return ParseFileName("log", arg, &gOptions.logPath);
    case OPT_SKIP_SAME:
        gOptions.skipSame = true;
        return true;
    case OPT_READ:
        return ParseFileName("read", arg, &gOptions.readPath);
    case OPT_READ_ALL:
        gOptions.readAll = true;
        return true;
    case OPT_ERASE:
        gOptions.erase = true;
        return true;
    case OPT_LIST_PORTS:
        gOptions.listPorts = true;
        return true;
    case OPT_AVR109:
        ChooseProtocol("AVR109");
        return true;
    case OPT_TEXT:
        gOptions.text = true;
        return true;
    case OPT_NO_MEMORY:
        gOptions.noMemory = true;
        return true;
    case OPT_TERMINAL_BAUD:
        return ParseTerminalBaud(arg);
    }
    return true;
}

// -1 when the run may go on, otherwise its exit status: the usage text or the version was asked
// for, or an option was refused.
static int ParseOptions(int argc, char** argv)
{
    int opt;
    while ((opt = getopt_long(argc, argv, gShortOption, gLongOption, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'b':
            gOptions.baudStr = optarg;
            break;
        case 'd':
            gDebug = 1;
            break;
        case 'g':
            gOptions.dongle = true;
            break;
        case 'm':
            ChooseProtocol("MegaLoad");
            break;
        case 'p':
            gOptions.portStr = optarg;
            break;
        case 's':
            // STK500 is the default; it never overrides -m.
            gOptions.stk500Given = true;
            break;
        case 'v':
            gVerbose = 1;
            break;
        case '?':
        case 'h':
            Usage();
            return 1;
        case OPT_VERSION:
            printf("tarvik %s\n", TARVIK_VERSION);
            return 0;
        default:
            if (!ApplyLongOption(opt, optarg))
            {
                return 1;
            }
            break;
        }
    }
    return -1;
}

static bool Refuse(const char* message)
{
    fprintf(stderr, "%s\n", message);
    return false;
}

// The combinations that cannot work, refused before anything is opened.
static bool CheckCombinations()
{
    const Options& o = gOptions;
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
    if (o.readPath != nullptr)
    {
        if (gDownloadFileName != nullptr)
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
        return true;
    }
    if (o.readAll)
    {
        return Refuse("--read-all goes with --read=FILE");
    }
    if (gDownloadFileName == nullptr && (o.exitAfterDownload || o.watchFile))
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

int ParseCommandLine(int argc, char** argv)
{
    int status = ParseOptions(argc, argv);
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
        gDownloadFileName = argv[optind];
    }
    // A listing opens no port and downloads nothing: the other options do not matter to it.
    return gOptions.listPorts || CheckCombinations() ? -1 : 1;
}
