#include "ManyBoards.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

#include "Board.h"
#include "BoardResults.h"
#include "BoardRows.h"
#include "Clock.h"
#include "Console.h"
#include "Log.h"
#include "Options.h"
#include "PortIdentity.h"
#include "SerialPort.h"

namespace
{

// One board of the run: its port, the board, the thread it runs on, how it ended.
struct Slot
{
    std::string port; // as the run names it
    std::unique_ptr<SerialPort> serialPort;
    std::unique_ptr<Board> board;
    std::thread thread;
};

// The name in front of a board's lines: the last component of its port's path.
std::string NameOf(const std::string& port)
{
    size_t slash = port.rfind('/');
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

std::string WithDevPrefix(const std::string& name)
{
    return name[0] == '/' ? name : "/dev/" + name;
}

void FinishAllFromSignal(void* context)
{
    std::vector<Slot>& slots = *static_cast<std::vector<Slot>*>(context);
    for (Slot& slot : slots)
    {
        slot.board->FinishFromSignal();
    }
}

void FinishAllOnExit(void* context)
{
    std::vector<Slot>& slots = *static_cast<std::vector<Slot>*>(context);
    for (Slot& slot : slots)
    {
        slot.board->FinishOnExit();
    }
}

// The board's whole run, on its thread: its port opened (a port that cannot be opened is that
// board's failure), then its reader loop until its result.
void RunSlot(Slot* slot, const std::string& openAt)
{
    if (slot->board->Open(openAt.c_str()))
    {
        slot->board->Run();
    }
    slot->board->Log().EndLine();
}

TargetTextSettings TextOfTheBoards(const Options& options)
{
    TargetTextSettings settings;
    // Each board's text is shown a line at a time with its name, in runs of whole characters.
    settings.colour = isatty(options.json ? STDERR_FILENO : STDOUT_FILENO) &&
                      (getenv("NO_COLOR") == nullptr || getenv("NO_COLOR")[0] == '\0');
    settings.runs = true;
    settings.timestamps = options.timestamps;
    return settings;
}

} // namespace

std::vector<std::string> PortsOfTheRun(const char* list, std::vector<std::string>* notes)
{
    std::vector<std::string> ports;
    if (strcmp(list, "all") == 0)
    {
        for (const PortIdentity& port : ListSerialPorts())
        {
            if (port.board != nullptr && port.board->isBoard)
            {
                ports.push_back(port.path);
            }
            else if (port.usb)
            {
                notes->push_back(port.path + " (" +
                                 (port.board != nullptr ? port.board->name : "a USB device") +
                                 ") is no board tarvik knows: name it in --ports to include it");
            }
        }
        return ports;
    }
    std::string names = list;
    for (size_t at = 0; at <= names.size();)
    {
        size_t comma = names.find(',', at);
        std::string name =
            names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!name.empty())
        {
            ports.push_back(WithDevPrefix(name));
        }
        if (comma == std::string::npos)
        {
            break;
        }
        at = comma + 1;
    }
    return ports;
}

int RunManyBoards(const Options& options)
{
    FILE* human = options.json ? stderr : stdout;
    std::vector<std::string> notes;
    std::vector<std::string> ports = PortsOfTheRun(options.portsList, &notes);
    for (const std::string& note : notes)
    {
        fprintf(human, "%s\n", note.c_str());
    }
    if (ports.empty())
    {
        fprintf(stderr, "--ports=%s names no port%s\n", options.portsList,
                strcmp(options.portsList, "all") == 0
                    ? ": no board is plugged in (see --list-ports)"
                    : "");
        return 1;
    }
    uint64_t start = NowMs();
    std::vector<Slot> slots(ports.size());
    TargetTextSettings text = TextOfTheBoards(options);
    for (size_t i = 0; i < ports.size(); ++i)
    {
        Slot& slot = slots[i];
        slot.port = ports[i];
        slot.serialPort.reset(new SerialPort);
        slot.board.reset(new Board(options, *slot.serialPort, NameOf(ports[i]), human));
        slot.board->StartWatch();
        // The same file for every board: one that does not load ends the run before any port.
        if (!slot.board->LoadProgram() || !slot.board->StartText(text))
        {
            return 1;
        }
    }
    // On a terminal every board has a row of its own, redrawn in place.
    size_t columns = TerminalColumns(fileno(human));
    std::unique_ptr<BoardRows> rows;
    if (columns > 0)
    {
        rows.reset(new BoardRows(human, slots.size(), columns));
        for (size_t i = 0; i < slots.size(); ++i)
        {
            slots[i].board->Log().ShowIn(rows.get(), i);
        }
    }
    ConsoleSetExitHook(FinishAllOnExit, &slots);
    ConsoleCatchEndingSignals(FinishAllFromSignal, &slots);
    for (size_t i = 0; i < slots.size(); ++i)
    {
        PortIdentity identity;
        IdentifyPort(slots[i].port, &identity);
        std::string openAt = OpenablePath(identity);
        slots[i].thread = std::thread(RunSlot, &slots[i], openAt);
    }
    std::vector<BoardReport> reports;
    int status = 0;
    for (Slot& slot : slots)
    {
        slot.thread.join();
        reports.push_back(ReportOf(*slot.board, slot.port));
        status = reports.back().result.succeeded ? status : 1;
    }
    ConsoleCatchEndingSignals(nullptr, nullptr);
    ConsoleSetExitHook(nullptr, nullptr);
    for (Slot& slot : slots)
    {
        slot.board->FinishOnExit();
    }
    if (rows)
    {
        rows->Finish();
    }
    fprintf(human, "\n");
    PrintResultsTable(human, reports);
    if (options.json)
    {
        WriteJsonResults(stdout, reports, double(NowMs() - start) / 1000.0);
    }
    return status;
}
