#include "SharedState.h"

#include "Log.h"
#include "PKT_Packet.h"

void ResetSharedState()
{
    gVerbose = 0;
    gDebug = 0;
    gLogErrorsOnOwnLine = false;

    PKT_TextChar = nullptr;
    PKT_SendChar = nullptr;
    PKT_PacketReceived = nullptr;

    LogInit(nullptr);
}
