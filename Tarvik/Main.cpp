// tarvik: downloads a program into an AVR through its bootloader, and is a small serial
// terminal the rest of the time.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "Console.h"
#include "DongleKeys.h"
#include "DownloadImage.h"
#include "IntelHexWriter.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "PortIdentity.h"
#include "Protocols.h"
#include "ReadFile.h"
#include "ReaderLoop.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "WatchReload.h"
#include "Terminal.h"

// The end of console input ends a terminal run. A scripted run (--exit) goes on: its
// download's result ends it, from the reader thread.
static int ConsoleEnded()
{
    if (!gOptions.exitAfterDownload)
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
        if (!gOptions.dongle)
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
    if (gDownloadInfo == nullptr)
    {
        return false;
    }
    // A run that resets the board or ends by itself refuses a file with nothing to download
    // (a .bin given by mistake, a HEX with only its end record) before it touches the board.
    // A plain run keeps its terminal and lets the engine say so.
    if (gOptions.scripted() && !ImageHoldsData(gDownloadInfo))
    {
        fprintf(stderr,
                "File '%s' holds no data to download: give a program file of Intel HEX or "
                "S-records\n",
                gDownloadFileName);
        return false;
    }
    // A file cut short still holds a program, only perhaps not all of it.
    if (!gDownloadInfo->complete && ImageHoldsData(gDownloadInfo))
    {
        fprintf(stderr, "Warning: '%s' has no end-of-file record: it may be cut short\n",
                gDownloadFileName);
    }
    return true;
}

// The no-colour convention: NO_COLOR set to anything but the empty text turns colour off.
static bool NoColourAsked()
{
    const char* value = getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

// How target text is shown and logged; false when the log file cannot be opened.
static bool StartTargetText()
{
    TargetTextSettings settings;
    // A run that ends by itself is often logged to a file, where colour codes are noise.
    settings.colour = !(gOptions.exitAfterDownload && !isatty(STDOUT_FILENO)) && !NoColourAsked();
    settings.runs = gOptions.text;
    settings.timestamps = gOptions.timestamps;
    settings.logPath = gOptions.logPath;
    TerminalSetTextOnly(gOptions.text);
    return TargetTextStart(settings);
}

// A --read file that cannot be written is found before the board is touched, not after its
// whole flash has been read.
static bool CheckReadFile()
{
    std::string error;
    if (gOptions.readPath == nullptr || IntelHexFileCanBeWritten(gOptions.readPath, &error))
    {
        return true;
    }
    fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// On every way out: the log file's last line, the port's driver setting as it was, and its
// exclusive hold given back (on a pseudo-terminal it would outlive the program).
static void FinishOnExit()
{
    TargetTextFinish();
    gSerialPort.RestoreDriverSettings();
    gSerialPort.ReleaseExclusiveHold();
}

// The same for a signal that ends the run (Ctrl-C, the usual end of a terminal session): only
// what is safe inside a signal handler.
static void FinishFromSignal()
{
    TargetTextFinishFromSignal();
    gSerialPort.RestoreDriverSettings();
    gSerialPort.ReleaseExclusiveHold();
}

// A scripted run (--exit) needs no terminal: without one the keys are simply not read as
// keys, and the download's result still ends the run.
static bool SetUpConsole()
{
    if (gOptions.exitAfterDownload && !isatty(STDIN_FILENO))
    {
        return true;
    }
    return ConsoleSetup();
}

static bool gReaderStarted = false;

static bool StartReaderThread()
{
    // A download that asks the bootloader holds the keys from its first moment; the console is
    // read as soon as the thread runs, so the hold begins before it, and the reader's first
    // look at the download puts it right.
    if (gOptions.asks() && RunHasAJob())
    {
        LineHoldKeys(true);
    }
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
    InstallFramingGlue();
    LogInit(stdout);

    int status = ParseCommandLine(argc, argv);
    if (status >= 0)
    {
        return status;
    }
    if (gOptions.listPorts)
    {
        return PrintPortList(stdout);
    }
    // Beyond the plain run, every error line can be found at the start of a line.
    gLogErrorsOnOwnLine = gOptions.extended;
    // A run whose output is cut short (`| head`) still finishes its download, and its exit
    // status still tells the result.
    if (gOptions.exitAfterDownload)
    {
        signal(SIGPIPE, SIG_IGN);
    }
    // The watch takes its first look at the file before the file is read: a version written in
    // between is then a change, downloaded next, instead of going unseen until the one after.
    if (gOptions.watchFile)
    {
        WatchStart();
    }
    if (!LoadDownloadFile() || !StartTargetText() || !CheckReadFile())
    {
        return 1;
    }
    ConsoleSetExitHook(FinishOnExit);
    ConsoleCatchEndingSignals(FinishFromSignal);
    if (!gSerialPort.Open(gOptions.portStr, gOptions.baudStr))
    {
        return 1;
    }
    // A program that reads the port too (a serial monitor left open) takes bytes of the
    // download's answers at random.
    if (RunHasAJob())
    {
        gSerialPort.WarnAboutOtherOpeners();
    }
    // On the stock-board line every page costs a round trip, and a USB adapter's latency timer
    // would add its 16 ms to each.
    if (gOptions.resets() && gOptions.Protocol().wantsLowLatency)
    {
        gSerialPort.RequestLowLatency();
    }
    if (!SetUpConsole())
    {
        return 1;
    }
    bool megaLoad = &gOptions.Protocol() == ProtocolNamed("MegaLoad");
    Log("Tarvik MegaLoad:%d Debug:%d Verbose:%d\n", megaLoad ? 1 : 0, gDebug, gVerbose);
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
    FinishOnExit();
    if (gReaderStarted)
    {
        // The reader thread still uses the port and the dongle: end without destroying them.
        ConsoleExit(status);
    }
    return status;
}
