#include "Engines.h"

#include "Discovery.h"
#include "Options.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"
#include "StateSTK500v2.h"
#include "Stk500Sync.h"

std::unique_ptr<DownloadEngine> MakeRunEngine()
{
    if (gOptions.megaLoad)
    {
        return MakeMegaLoadEngine();
    }
    // Without -b a stock board's rate (and the protocol, unless it is given) is searched for.
    if (RateToBeFound())
    {
        return MakeDiscoveryEngine();
    }
    // The STK500v2 bootloaders never announce themselves: the engine always asks.
    if (gOptions.stk500v2)
    {
        return MakeStk500v2Engine();
    }
    if (gOptions.resetLine)
    {
        return MakeStk500SyncEngine();
    }
    return MakeStk500Engine();
}
