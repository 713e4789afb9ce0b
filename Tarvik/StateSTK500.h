// The STK500 download engine.
#pragma once

#include "State.h"

// Prepares the engine; its first state, or StateLog when there is nothing to download.
StatePtrProxy StartSTK500();
