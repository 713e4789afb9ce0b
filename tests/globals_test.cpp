// Nothing a second board would need of its own lives in a global: the program's objects hold no
// writable file-scope data but the log's switches and stream, the console's settings and signal
// hooks, the two global objects of the main source and the framing's three slots. A board's
// state (its port, held keys, text, rate, engine, image, results) lives in its Board.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace
{

// The process-wide ones, each with the reason it is one.
const std::set<std::string> kProcessWide = {
    "gLogFs",
    "gVerbose",
    "gDebug",
    "gLogErrorsOnOwnLine", // the one log and its switches
    "sAtLineStart",        // ... and where its stream stands
    "gSerialPort",
    "gSerialDongle", // the main source's objects: the one board's port, the dongle
    "PKT_TextChar",
    "PKT_SendChar",
    "PKT_PacketReceived", // the framing's slots, set once
    "tio_org",
    "tio_new",
    "gConsoleSaved",
    "gConsoleKeyByKey", // the console
    "gSignalExitHook",
    "gSignalExitContext",
    "gExitHook",
    "gExitContext", // its ways out
};

// Every object the files define in a section a program writes (.bss, .data and their thread
// locals), as nm names it.
std::set<std::string> WritableObjects(const std::string& files)
{
    std::set<std::string> names;
    FILE* nm = popen(("nm -C --defined-only --format=sysv " + files + " 2>/dev/null").c_str(), "r");
    if (nm == nullptr)
    {
        return names;
    }
    char line[4096];
    while (fgets(line, sizeof line, nm) != nullptr)
    {
        std::string row = line;
        if (row.find("OBJECT") == std::string::npos)
        {
            continue;
        }
        std::string section = row.substr(row.rfind('|') + 1);
        section.erase(section.find_last_not_of(" \n") + 1);
        bool writable =
            section == ".bss" || section == ".data" || section == ".tbss" || section == ".tdata";
        std::string name = row.substr(0, row.find('|'));
        name.erase(name.find_last_not_of(' ') + 1);
        // The compiler's and the sanitizers' own (guards, shadow bookkeeping) are not the code's.
        if (writable && name.compare(0, 2, "__") != 0 && name.compare(0, 6, "DW.ref") != 0)
        {
            names.insert(name);
        }
    }
    pclose(nm);
    return names;
}

} // namespace

TEST(Globals, NoBoardStateLivesInAGlobal)
{
    std::set<std::string> found = WritableObjects(TARVIK_CORE_OBJECTS);
    ASSERT_FALSE(found.empty()) << "nm found nothing in " << TARVIK_CORE_OBJECTS;
    std::ostringstream unexpected;
    for (const std::string& name : found)
    {
        if (kProcessWide.count(name) == 0)
        {
            unexpected << name << "\n";
        }
    }
    EXPECT_EQ(unexpected.str(), "");
}
