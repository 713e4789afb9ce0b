// What a board is and can do (--info), as identification found it: the chip and its signature,
// the bootloader with its version and the flash it takes, whether it moves the flash and the
// EEPROM and reads the fuses, and the fuse and lock bytes where it reads them. Shown to the
// person as a few lines, and kept with the board's findings for its JSON object.
#pragma once

#include <cstdint>
#include <string>

class BoardLog;

// Whether the bootloader can do a thing: known from its row, or not known (a bootloader not
// known here, or one whose builds differ).
enum class Ability
{
    Unknown,
    No,
    Yes,
};

struct BoardInfo
{
    bool known = false; // identification got this far
    std::string chip;
    uint8_t signature[3] = {};
    uint32_t flashBytes = 0;
    uint32_t eepromBytes = 0;
    // The bootloader: its name (empty for one not known here), version ("4.4"; empty where it
    // is not known) and the top of the flash it takes (0: not known).
    std::string bootloader;
    std::string version;
    uint32_t bootloaderBytes = 0;
    // What it does with EEPROM instead, where it cannot write it.
    std::string withoutEeprom;
    Ability flash = Ability::Yes;
    Ability writesEeprom = Ability::Unknown;
    Ability readsEeprom = Ability::Unknown;
    Ability readsFuses = Ability::Unknown;
    bool fusesRead = false;
    uint8_t lowFuse = 0;
    uint8_t highFuse = 0;
    uint8_t extendedFuse = 0;
    uint8_t lockBits = 0;
};

// The lines for the person, after "Found: <chip>".
void ShowBoardInfo(BoardLog& log, const BoardInfo& info);
