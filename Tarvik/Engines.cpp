#include "Engines.h"

#include "Discovery.h"
#include "Options.h"
#include "Protocols.h"

std::unique_ptr<DownloadEngine> MakeRunEngine(ChipMemory* memory)
{
    EngineSetup setup;
    setup.memory = memory;
    setup.ask = gOptions.asks();
    // Without -b a stock board's rate (and the protocol, unless it is given) is searched for.
    if (RateToBeFound())
    {
        return MakeDiscoveryEngine(setup);
    }
    return gOptions.Protocol().make(setup);
}
