// tarvik: downloads a program into an AVR through its bootloader, and is a small serial
// terminal the rest of the time.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include "Console.h"
#include "DownloadImage.h"
#include "DownloadRun.h"
#include "I2C_SerialDongle.h"
#include "Log.h"
#include "ReadFile.h"
#include "ResetLine.h"
#include "SerialPort.h"
#include "Tarvik.h"

// The slave that the dongle test keys talk to.
static const uint8_t gSlaveAddr = 0x34;
static int gCounter = 111;

enum
{
    TEST_TEXT_SIZE = 40,
    TEST_READ_SIZE = 40,
};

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

struct Settings
{
    const char* portStr = "com1";
    const char* baudStr = nullptr;
};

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

// False when the program is to end: the usage text was asked for or an option was refused.
static bool ParseOptions(int argc, char** argv, Settings* settings)
{
    int opt;
    while ((opt = getopt_long(argc, argv, gShortOption, gLongOption, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'b':
            settings->baudStr = optarg;
            break;
        case 'd':
            gDebug = 1;
            break;
        case 'g':
            gDongle = true;
            break;
        case 'm':
            gMegaLoad = true;
            break;
        case 'p':
            settings->portStr = optarg;
            break;
        case 's':
            // STK500 is the default; it never overrides -m.
            break;
        case 'v':
            gVerbose = 1;
            break;
        case OPT_RESET:
            gRunSettings.resetLine = true;
            break;
        case OPT_EXIT:
            gRunSettings.exitAfterDownload = true;
            break;
        case OPT_WATCH:
            gRunSettings.watchFile = true;
            break;
        case OPT_WAIT:
            if (!ParseSeconds("wait", optarg, &gRunSettings.waitMs))
            {
                return false;
            }
            break;
        case OPT_STALL:
            if (!ParseSeconds("stall", optarg, &gRunSettings.stallMs))
            {
                return false;
            }
            break;
        case '?':
        case 'h':
            Usage();
            return false;
        default:
            break;
        }
    }
    return true;
}

static void PrintReceived(const I2C_Adapter::Buffer& buf)
{
    // Exactly the bytes the reply carried: the buffer is not a terminated text.
    fwrite(buf.data, 1, buf.dataLen, stdout);
}

static void DongleRead()
{
    uint8_t readData[TEST_READ_SIZE];
    I2C_Adapter::Buffer readBuf = {0, readData};

    printf("Read\n");
    gSerialDongle.Read(gSlaveAddr, 0xC0, &readBuf, sizeof readData);
    printf("Read: '");
    PrintReceived(readBuf);
    printf("'\n");
}

static void DongleWrite()
{
    char text[TEST_TEXT_SIZE];

    printf("Write\n");
    snprintf(text, sizeof text, "-w-%d-w-", gCounter++);
    printf("Call: Wrote: '%s'\n", text);
    fflush(stdout);
    // The text goes with its terminating zero.
    I2C_Adapter::Buffer writeBuf = {static_cast<uint8_t>(strlen(text) + 1),
                                    reinterpret_cast<uint8_t*>(text)};
    gSerialDongle.Write(gSlaveAddr, 0xC1, &writeBuf);
}

static void DongleCall()
{
    char text[TEST_TEXT_SIZE];
    uint8_t readData[TEST_READ_SIZE];
    I2C_Adapter::Buffer readBuf = {0, readData};

    printf("Call\n");
    snprintf(text, sizeof text, "-c-%d-c-", gCounter++);
    I2C_Adapter::Buffer writeBuf = {static_cast<uint8_t>(strlen(text) + 1),
                                    reinterpret_cast<uint8_t*>(text)};
    gSerialDongle.Call(gSlaveAddr, 0xC2, &writeBuf, &readBuf, sizeof readData);
    printf("Call: Wrote: '%s', read '", text);
    PrintReceived(readBuf);
    printf("'\n");
}

// The dongle's address is asked for at the first key, and again while it reads as 0.
static bool EnsureDongleAddress()
{
    if (gSerialDongleAddr != 0)
    {
        return true;
    }
    if (!gSerialDongle.GetI2CAddress(&gSerialDongleAddr))
    {
        LogError("Unable to retrieve serial dongle i2c address\n");
        return false;
    }
    if (gVerbose)
    {
        Log("Serial Dongle i2c Address: 0x%02x\n", gSerialDongleAddr);
    }
    return true;
}

static bool HandleDongleKey(uint8_t key)
{
    if (!EnsureDongleAddress())
    {
        return false;
    }
    switch (key)
    {
    case 'r':
        DongleRead();
        break;
    case 'w':
        DongleWrite();
        break;
    case 'c':
        DongleCall();
        break;
    default:
        SendConsoleKey(key);
        break;
    }
    fflush(stdout);
    return true;
}

// The end of console input ends a terminal run. A scripted run (--exit) goes on: its
// download's result ends it, from the reader thread.
static int ConsoleEnded()
{
    if (!gRunSettings.exitAfterDownload)
    {
        return 1;
    }
    for (;;)
    {
        pause();
    }
}

// Runs until the console ends or the dongle cannot be reached; the result is the exit status.
static int ConsolePump()
{
    for (;;)
    {
        uint8_t key;
        if (!ConsoleReadKey(&key))
        {
            return ConsoleEnded();
        }
        if (!gDongle)
        {
            SendConsoleKey(key);
        }
        else if (!HandleDongleKey(key))
        {
            return 1;
        }
    }
}

static bool LoadDownloadFile()
{
    if (gDownloadFileName == nullptr)
    {
        return true;
    }
    gDownloadInfo = ReadFile(gDownloadFileName);
    return gDownloadInfo != nullptr;
}

// The options that change how a run ends, checked before anything is opened.
static bool CheckRunOptions()
{
    if (gRunSettings.exitAfterDownload && gRunSettings.watchFile)
    {
        fprintf(stderr, "--watch and --exit cannot be used together: a watched file is "
                        "downloaded again and again\n");
        return false;
    }
    if (gDownloadFileName == nullptr && (gRunSettings.exitAfterDownload || gRunSettings.watchFile))
    {
        fprintf(stderr, "--%s needs a program file to download\n",
                gRunSettings.exitAfterDownload ? "exit" : "watch");
        return false;
    }
    return true;
}

static void ApplyLineSettings()
{
    gRunSettings.baudRate = gSerialPort.BaudRate();
    // A run that ends by itself is often logged to a file, where colour codes are noise.
    gRunSettings.plainTargetText = gRunSettings.exitAfterDownload && !isatty(STDOUT_FILENO);
    if (gRunSettings.resetLine && !PulseResetLine(gSerialPort.Fd()) && gVerbose)
    {
        Log("The port has no modem lines: the board resets as the port opens, or by its button\n");
    }
}

// A scripted run (--exit) needs no terminal: without one the keys are simply not read as
// keys, and the download's result still ends the run.
static bool SetUpConsole()
{
    if (gRunSettings.exitAfterDownload && !isatty(STDIN_FILENO))
    {
        return true;
    }
    return ConsoleSetup();
}

static bool gReaderStarted = false;

static bool StartReaderThread()
{
    pthread_t readerThreadId;
    int rc = pthread_create(&readerThreadId, nullptr, ReaderThread, &gSerialPort);
    if (rc != 0)
    {
        fprintf(stderr, "Error creating ReaderThread: %d\n", rc);
        return false;
    }
    gReaderStarted = true;
    return true;
}

static int Run(int argc, char** argv)
{
    Settings settings;

    InstallFramingGlue();
    LogInit(stdout);

    if (!ParseOptions(argc, argv, &settings))
    {
        return 1;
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
    if (!CheckRunOptions())
    {
        return 1;
    }
    if (!LoadDownloadFile() || !gSerialPort.Open(settings.portStr, settings.baudStr))
    {
        return 1;
    }
    ApplyLineSettings();
    if (!SetUpConsole())
    {
        return 1;
    }
    Log("Tarvik MegaLoad:%d Debug:%d Verbose:%d\n", gMegaLoad ? 1 : 0, gDebug, gVerbose);
    if (!StartReaderThread())
    {
        return 1;
    }
    return ConsolePump();
}

int main(int argc, char** argv)
{
    ConsoleGuardStandardDescriptors();
    int status = Run(argc, argv);
    // Every way out passes here, so the user's terminal never stays without echo.
    ConsoleRestore();
    if (gReaderStarted)
    {
        // The reader thread still uses the port and the dongle: end without destroying them.
        ConsoleExit(status);
    }
    return status;
}
