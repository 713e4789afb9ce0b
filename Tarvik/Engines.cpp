#include "Engines.h"

#include "Options.h"
#include "StateMegaLoad.h"
#include "StateSTK500.h"
#include "Stk500Sync.h"

std::unique_ptr<DownloadEngine> MakeRunEngine()
{
    if (gOptions.megaLoad)
    {
        return MakeMegaLoadEngine();
    }
    if (gOptions.resetLine)
    {
        return MakeStk500SyncEngine();
    }
    return MakeStk500Engine();
}
