#include "TerminalRateMemory.h"

#include <climits>
#include <cstdlib>

#include "BoardLog.h"
#include "Log.h"
#include "Options.h"
#include "PortIdentity.h"
#include "SearchMemory.h"
#include "SerialPort.h"

// The port as the search keys its answers, so that both kinds of entry of one board go when its
// port does; the program by its absolute path, the same from any folder it is named from.
bool TerminalRateMemory::Keyed()
{
    if (m_keyed)
    {
        return !m_programKey.empty();
    }
    m_keyed = true;
    if (m_options.noMemory || m_options.programPath == nullptr)
    {
        return false;
    }
    PortIdentity identity;
    IdentifyPort(m_port.Path(), &identity);
    m_portKey = identity.byId.empty() ? std::string(m_port.Path()) : identity.byId;
    char resolved[PATH_MAX];
    m_programKey =
        realpath(m_options.programPath, resolved) != nullptr ? resolved : m_options.programPath;
    return true;
}

uint32_t TerminalRateMemory::Recall()
{
    if (!Keyed())
    {
        return 0;
    }
    uint32_t rate = 0;
    std::string note;
    if (!SearchMemoryLookUpTerminalRate(m_portKey, m_programKey, &rate, &note))
    {
        rate = 0;
    }
    if (!note.empty())
    {
        m_log.Print("%s\n", note.c_str());
    }
    if (rate != 0 && gVerbose)
    {
        m_log.Print("The terminal read as text at %u baud with this program before: it is tried "
                    "first\n",
                    static_cast<unsigned>(rate));
    }
    m_kept = rate;
    return rate;
}

void TerminalRateMemory::Keep(uint32_t rate)
{
    if (rate == m_kept || !Keyed())
    {
        return;
    }
    std::string reason;
    if (SearchMemoryRememberTerminalRate(m_portKey, m_programKey, rate, &reason))
    {
        m_kept = rate;
    }
    else if (gVerbose)
    {
        m_log.Print("The terminal's rate is not remembered: %s\n", reason.c_str());
    }
}
