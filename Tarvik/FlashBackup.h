// --read: the flash as a bootloader reads it back, from address 0 up, and the file it is saved
// to. Each engine reads it in the pieces its protocol allows and keeps its own place; this holds
// what has been read.
#pragma once

#include <cstdint>

// For the device found (gDeviceInfo): where the read ends, below its largest boot section or
// the whole flash with --read-all. 0, after an error line, when that is more than a backup
// holds.
uint32_t BackupReach();

// Where the bytes read at `address` go; `address` plus their count stays within the reach.
uint8_t* BackupAt(uint32_t address);

// Saves what was read, up to `end`, to the --read file. False after its error line.
bool BackupSave(uint32_t end);
