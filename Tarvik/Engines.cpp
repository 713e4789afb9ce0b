#include "Engines.h"

#include "Discovery.h"
#include "Options.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"
#include "StateSTK500v2.h"

std::unique_ptr<DownloadEngine> MakeRunEngine(ChipMemory* memory)
{
    EngineSetup setup;
    setup.memory = memory;
    if (gOptions.megaLoad)
    {
        return MakeMegaLoadEngine(setup);
    }
    // Without -b a stock board's rate (and the protocol, unless it is given) is searched for.
    if (RateToBeFound())
    {
        return MakeDiscoveryEngine(setup);
    }
    // The STK500v2 bootloaders never announce themselves: the engine always asks.
    if (gOptions.stk500v2)
    {
        return MakeStk500v2Engine(setup);
    }
    if (gOptions.resetLine)
    {
        return MakeStk500SyncEngine(setup);
    }
    return MakeStk500Engine(setup);
}
