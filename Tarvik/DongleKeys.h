// The dongle's test keys: with --dongle, 'r', 'w' and 'c' run a read, a write and a call
// against the I2C slave behind the serial dongle; every other key goes to the target.
#pragma once

#include <cstdint>

// Handles one key on the main thread. False when the dongle cannot be reached (its address
// query went unanswered): the run ends. A request dropped unsent because a download began
// meanwhile is not such a failure: its note is out, and the key may be pressed again.
bool HandleDongleKey(uint8_t key);

// Back to the start of a run: the test counter at its first value (for tests).
void DongleKeysReset();
