// tarvik: downloads a program into an AVR through its bootloader, and is a small serial
// terminal the rest of the time.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <pthread.h>

#include "Console.h"
#include "DownloadImage.h"
#include "I2C_SerialDongle.h"
#include "Log.h"
#include "ReadFile.h"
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

static const struct option gLongOption[] = {
    {"baud", required_argument, nullptr, 'b'},
    {"debug", no_argument, nullptr, 'd'},
    {"dongle", no_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"megaload", no_argument, nullptr, 'm'},
    {"port", required_argument, nullptr, 'p'},
    {"stk500", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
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

static void SendKey(uint8_t key)
{
    gSerialPort.Write(&key, 1);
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
        SendKey(key);
        break;
    }
    fflush(stdout);
    return true;
}

// Runs until the console ends or the dongle cannot be reached; the result is the exit status.
static int ConsolePump()
{
    for (;;)
    {
        int key = getchar();
        if (key == EOF)
        {
            return 1;
        }
        if (!gDongle)
        {
            SendKey(static_cast<uint8_t>(key));
        }
        else if (!HandleDongleKey(static_cast<uint8_t>(key)))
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
    if (!LoadDownloadFile() || !gSerialPort.Open(settings.portStr, settings.baudStr))
    {
        return 1;
    }
    setvbuf(stdin, nullptr, _IONBF, 0);
    if (!ConsoleSetup())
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
