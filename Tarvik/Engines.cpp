#include "Engines.h"

#include "BoardContext.h"
#include "Discovery.h"
#include "Options.h"
#include "ProtocolSession.h"
#include "Protocols.h"

std::unique_ptr<DownloadEngine> MakeRunEngine(BoardContext& board)
{
    EngineSetup setup;
    setup.board = &board;
    setup.ask = board.options.asks();
    // Without -b a stock board's rate (and the protocol, unless it is given) is searched for.
    if (RateToBeFound(board.options))
    {
        return MakeDiscoveryEngine(setup);
    }
    return MakeProtocolSession(board.options.Protocol(), setup);
}
