// The MegaLoad 2.3 download engine; its prompt state StateDownload lives with the reader thread.
#pragma once

#include "State.h"

StatePtrProxy StateMegaDeviceId(char ch);
StatePtrProxy StateMegaFlashSize(char ch);
StatePtrProxy StateMegaBootSize(char ch);
StatePtrProxy StateMegaPageSize(char ch);
StatePtrProxy StateMegaDeviceInfoAck(char ch);
StatePtrProxy StateMegaAckNack(char ch);

// What the engine in `state` waits for, for a message when it waits too long.
const char* MegaLoadAwaiting(StatePtr state);
