// tarvik: downloads a program into an AVR through its bootloader, and is a small serial
// terminal the rest of the time.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "Board.h"
#include "BoardResults.h"
#include "BoardRows.h"
#include "Clock.h"
#include "Console.h"
#include "DongleKeys.h"
#include "I2C_SerialDongle.h"
#include "IntelHexWriter.h"
#include "LineSend.h"
#include "ManyBoards.h"
#include "Log.h"
#include "Options.h"
#include "PortIdentity.h"
#include "Protocols.h"
#include "SerialPort.h"
#include "TargetText.h"
#include "Terminal.h"

// The reader thread: the board's reader loop over its port. In a run with one board it never
// returns; the run ends the program.
static void* ReaderThread(void* board)
{
    static_cast<Board*>(board)->Run();
    return nullptr;
}

// The end of console input ends a terminal run. A scripted run (--exit) goes on: its
// download's result ends it, from the reader thread.
static int ConsoleEnded(const Options& options)
{
    if (!options.exitAfterDownload)
    {
        return 1;
    }
    for (;;)
    {
        pause();
    }
}

// Runs until the console ends or the dongle cannot be reached; the result is the exit status.
static int ConsolePump(const Options& options, Board& board)
{
    DongleKeys dongleKeys(board.Line());
    for (;;)
    {
        uint8_t key;
        if (!ConsoleReadKey(&key))
        {
            return ConsoleEnded(options);
        }
        if (!options.dongle)
        {
            board.Line().SendKey(key);
        }
        else if (!dongleKeys.Handle(key))
        {
            return 1;
        }
    }
}

// The no-colour convention: NO_COLOR set to anything but the empty text turns colour off.
static bool NoColourAsked()
{
    const char* value = getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

// How target text is shown and logged.
static TargetTextSettings TargetTextOfTheRun(const Options& options)
{
    TargetTextSettings settings;
    // A run that ends by itself is often logged to a file, where colour codes are noise.
    settings.colour = !(options.exitAfterDownload && !isatty(STDOUT_FILENO)) && !NoColourAsked();
    settings.runs = options.text;
    settings.timestamps = options.timestamps;
    settings.logPath = options.logPath;
    return settings;
}

// A --read (or --read-eeprom) file that cannot be written is found before the board is
// touched, not after its whole memory has been read.
static bool CheckReadFile(const char* path)
{
    std::string error;
    if (path == nullptr || IntelHexFileCanBeWritten(path, &error))
    {
        return true;
    }
    fprintf(stderr, "%s\n", error.c_str());
    return false;
}

// The ways out: the board finishes its log file and gives its port back. From a signal handler
// only what is safe there.
static void FinishOnExit(void* board)
{
    static_cast<Board*>(board)->FinishOnExit();
}

static void FinishFromSignal(void* board)
{
    static_cast<Board*>(board)->FinishFromSignal();
}

// A scripted run (--exit) needs no terminal: without one the keys are simply not read as
// keys, and the download's result still ends the run.
static bool SetUpConsole(const Options& options)
{
    if (options.exitAfterDownload && !isatty(STDIN_FILENO))
    {
        return true;
    }
    return ConsoleSetup();
}

static bool StartReaderThread(const Options& options, Board& board)
{
    // A download that asks the bootloader holds the keys from its first moment; the console is
    // read as soon as the thread runs, so the hold begins before it, and the reader's first
    // look at the download puts it right.
    if (options.asks() && options.HasAJob())
    {
        board.Line().HoldKeys(true);
    }
    pthread_t readerThreadId;
    int rc = pthread_create(&readerThreadId, nullptr, ReaderThread, &board);
    if (rc != 0)
    {
        fprintf(stderr, "Error creating ReaderThread: %d\n", rc);
        return false;
    }
    return true;
}

// The board's finishing on the ways out, for as long as the board lives: once the reader thread
// runs the program ends without leaving the function that made the board.
class ExitHooks
{
  public:
    explicit ExitHooks(Board& board)
    {
        ConsoleSetExitHook(FinishOnExit, &board);
        ConsoleCatchEndingSignals(FinishFromSignal, &board);
    }
    ~ExitHooks()
    {
        ConsoleSetExitHook(nullptr, nullptr);
        ConsoleCatchEndingSignals(nullptr, nullptr);
    }
    ExitHooks(const ExitHooks&) = delete;
    ExitHooks& operator=(const ExitHooks&) = delete;
};

// --json: the one board's result and the summary, as a run of many boards writes them.
static void WriteJsonOfOneBoard(const Options& options, const Board& board, uint64_t startMs)
{
    if (!options.json)
    {
        return;
    }
    std::vector<BoardReport> reports = {ReportOf(board, options.portStr)};
    if (options.info)
    {
        // What the board is: one object.
        WriteJsonInfo(stdout, reports[0]);
        return;
    }
    WriteJsonResults(stdout, reports, double(NowMs() - startMs) / 1000.0);
}

// The run with one board, on gSerialPort. Once the reader thread runs it does not return: the
// run ends the program, from either thread.
static int RunOneBoard(const Options& options)
{
    uint64_t start = NowMs();
    Board board(options, gSerialPort);
    // A row of progress marks fits the terminal, beyond the plain run.
    if (options.extended)
    {
        size_t columns = TerminalColumns(options.json ? STDERR_FILENO : STDOUT_FILENO);
        board.Log().SetRowWidth(columns > 1 ? columns - 1 : 0);
    }
    board.OnRunEnd([&options, &board, start] { WriteJsonOfOneBoard(options, board, start); });
    // The watch takes its first look at the file before the file is read: a version written in
    // between is then a change, downloaded next, instead of going unseen until the one after.
    board.StartWatch();
    if (!board.LoadProgram() || !board.StartText(TargetTextOfTheRun(options)) ||
        !CheckReadFile(options.readPath) || !CheckReadFile(options.readEepromPath))
    {
        board.FinishOnExit();
        WriteJsonOfOneBoard(options, board, start);
        return 1;
    }
    ExitHooks hooks(board);
    if (!board.Open() || !SetUpConsole(options))
    {
        board.FinishOnExit();
        WriteJsonOfOneBoard(options, board, start);
        return 1;
    }
    bool megaLoad = &options.Protocol() == &ProtocolOf(ProtocolId::MegaLoad);
    Log("Tarvik MegaLoad:%d Debug:%d Verbose:%d\n", megaLoad ? 1 : 0, gDebug, gVerbose);
    // The dongle's requests go out on the board's line.
    PacketLine dongleLine(board.Line());
    gSerialDongle.SetPacketLine(&dongleLine);
    if (!StartReaderThread(options, board))
    {
        board.FinishOnExit();
        return 1;
    }
    // The reader thread still uses the board, the port and the dongle: the program ends without
    // destroying them.
    ConsoleExit(ConsolePump(options, board));
}

static int Run(int argc, char** argv)
{
    InstallFramingGlue();
    LogInit(stdout);

    // Read once; every board only reads it.
    Options options;
    int status = ParseCommandLine(argc, argv, &options);
    if (status >= 0)
    {
        return status;
    }
    if (options.listPorts)
    {
        if (options.json)
        {
            WriteJsonPorts(stdout, ListSerialPorts());
            return 0;
        }
        return PrintPortList(stdout);
    }
    // --json: standard output is the results'; the lines for people go to standard error.
    if (options.json)
    {
        LogInit(stderr);
    }
    // Beyond the plain run, every error line can be found at the start of a line.
    gLogErrorsOnOwnLine = options.extended;
    // A run whose output is cut short (`| head`) still finishes its download, and its exit
    // status still tells the result.
    if (options.exitAfterDownload)
    {
        signal(SIGPIPE, SIG_IGN);
    }
    if (options.ManyBoards())
    {
        return RunManyBoards(options);
    }
    return RunOneBoard(options);
}

int main(int argc, char** argv)
{
    ConsoleGuardStandardDescriptors();
    int status = Run(argc, argv);
    // Every way out passes here (or through ConsoleExit), so the user's terminal never stays
    // without echo.
    ConsoleRestore();
    return status;
}
