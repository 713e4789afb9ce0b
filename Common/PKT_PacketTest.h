// Hooks into the framing receiver's file-local state, for tests only: the receiver keeps its
// state for the life of the process, so a test that leaves it mid-packet can start afresh.
#pragma once

#include <cstdint>

// Back to text, with idx and the CRC failure count at 0.
void PKT_ResetReceiver();
uint8_t PKT_CrcFailures();
