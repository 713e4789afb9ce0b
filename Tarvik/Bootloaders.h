// The bootloaders this program knows, one row each: the protocol it speaks, how it is recognised
// from what it answers, and the top of the flash it takes (by chip where that differs). The
// engines only say what a bootloader answered; what that means is looked up here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Protocols.h"

struct DeviceMap;

// What a bootloader answered to its protocol's identification: STK500's version parameters, or
// the text STK500v2's sign-on or AVR109's 'S' gives.
struct BootloaderAnswer
{
    uint8_t hardwareVersion = 0;
    uint8_t softwareMajor = 0;
    uint8_t softwareMinor = 0;
    const char* text = nullptr;
};

// The flash a bootloader takes on one chip.
struct BootloaderChipSize
{
    const char* chip; // as the device table names it
    uint32_t bytes;
};

struct BootloaderRow
{
    const char* name;
    ProtocolId protocol;
    // How it is known: an STK500 bootloader by its hardware version and a range of software
    // major versions, the others by their text.
    uint8_t hardwareVersion;
    uint8_t softwareMajorFrom;
    uint8_t softwareMajorTo;
    const char* text;
    // What it takes of the flash: at least `bytes`, and at least the chip's smallest boot
    // section where `atLeastSmallestBoot`; nothing known on a chip whose largest boot section is
    // smaller where `onlyWhereItFits`; on the chips `byChip` names, what that says, and on the
    // others (when `byChip` is given) nothing known.
    uint32_t bytes;
    bool atLeastSmallestBoot;
    bool onlyWhereItFits;
    const BootloaderChipSize* byChip;
    size_t byChipCount;
};

// The row of the bootloader that answered so on the protocol; null for one not known here.
const BootloaderRow* RecogniseBootloader(ProtocolId protocol, const BootloaderAnswer& answer);

// The texts the protocol's bootloaders are known by, for a message: "CATERIN, LUFACDC".
std::string BootloaderTexts(ProtocolId protocol);

// The top of the chip's flash the bootloader takes; 0 when that is not known for this chip.
uint32_t BootloaderBytes(const BootloaderRow& bootloader, const DeviceMap& chip);
