// The boards and USB serial adapters known by the USB vendor and product of their port, and how a
// board's bootloader is reached: its protocol's row and rate.
#pragma once

#include <cstdint>

#include "Protocols.h"

struct KnownBoard
{
    uint16_t vendor;
    uint16_t product;
    const char* name;    // "Arduino Uno", "CH340 adapter"
    bool isBoard;        // false for an adapter: it says nothing of the board behind it
    ProtocolId protocol; // a board's bootloader's protocol
    uint32_t baudRate;   // the bootloader's rate; only a label for a USB bootloader
    bool touch;          // its sketch resets into the bootloader at the 1200-baud touch
    bool bootloader;     // this product id is the one the bootloader itself enumerates as
};

// The table's row for a USB vendor and product; null when it has none.
const KnownBoard* LookUpBoard(uint16_t vendor, uint16_t product);
