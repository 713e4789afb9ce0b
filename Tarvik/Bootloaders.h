// The bootloaders this program knows, one row each: the protocol it speaks, how it is recognised
// from what it answers, the top of the flash it takes (by chip where that differs), and what it
// can do beyond the flash: write and read the EEPROM, read the fuses. The engines only say what
// a bootloader answered; what that means is looked up here. Nothing here is found by trying a
// write: optiboot 4.4 writes EEPROM data into the flash, and optiboot 8.3 without EEPROM waits
// for its watchdog on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Protocols.h"

struct DeviceMap;

// What a bootloader answered to its protocol's identification: STK500's version parameters, or
// the text STK500v2's sign-on or AVR109's 'S' gives; and where rows of the same answer are told
// apart by their size, the size at whose start the bootloader was found in the flash.
struct BootloaderAnswer
{
    uint8_t hardwareVersion = 0;
    uint8_t softwareMajor = 0;
    uint8_t softwareMinor = 0;
    const char* text = nullptr;
    uint32_t bytes = 0; // 0: not looked for
};

// The flash a bootloader takes on one chip.
struct BootloaderChipSize
{
    const char* chip; // as the device table names it
    uint32_t bytes;
};

// Beyond the major version: the minor versions a row takes, and whether builds of one version
// that differ only in their size (optiboot 8.3 in 512 bytes, its bigboot in 1 KiB) are told
// apart by where the bootloader's start is in the flash: such a row matches an answer whose
// `bytes` are its own.
struct BootloaderVersions
{
    uint8_t minorFrom = 0;
    uint8_t minorTo = 255;
    bool toldBySize = false;
};

// What a bootloader can do beyond the flash, as its source and the boards show it.
struct BootloaderAbilities
{
    bool writesEeprom = false;
    bool readsEeprom = false;
    bool readsFuses = false; // for real: the others answer a fuse read with 0x00
    // The builds of this version differ in what they can do (optiboot 6 to 8 has EEPROM only
    // where it was built with it): EEPROM is refused as for a bootloader not known here.
    bool vary = false;
    // How it takes an EEPROM address: where these say so, as a word address that it doubles (as
    // it does the flash's), on a write and on a read; elsewhere as the byte address.
    bool eepromWriteDoubles = false;
    bool eepromReadDoubles = false;
    // What it does with EEPROM instead, where it cannot (for --info).
    const char* withoutEeprom = nullptr;
};

struct BootloaderRow
{
    const char* name;
    ProtocolId protocol;
    // How it is known: an STK500 bootloader by its hardware version and a range of software
    // major versions (and of minor versions, below), the others by their text.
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
    BootloaderVersions versions = {};
    BootloaderAbilities abilities = {};
};

// The row of the bootloader that answered so on the protocol; null for one not known here.
const BootloaderRow* RecogniseBootloader(ProtocolId protocol, const BootloaderAnswer& answer);

// The sizes (on this chip, largest first) of the rows that this answer leaves to be told apart
// by their size; empty when the answer decides alone.
std::vector<uint32_t> SizesToTellApart(ProtocolId protocol, const BootloaderAnswer& answer,
                                       const DeviceMap& chip);

// True when these four bytes of flash are where an optiboot build starts: a jump over the next
// word, then a jump forward into its code (`01 C0 xx Cx`).
bool IsOptibootStart(const uint8_t* bytes);

// The texts the protocol's bootloaders are known by, for a message: "CATERIN, LUFACDC".
std::string BootloaderTexts(ProtocolId protocol);

// The top of the chip's flash the bootloader takes; 0 when that is not known for this chip.
uint32_t BootloaderBytes(const BootloaderRow& bootloader, const DeviceMap& chip);

// A bootloader's version as it answered it ("4.4", "1.16"); negative major: not known.
struct BootloaderVersion
{
    int major = -1;
    int minor = 0;
};

// "optiboot 4.4": the row's name, with the version where it is known.
std::string BootloaderTitle(const char* name, const BootloaderVersion& version);
