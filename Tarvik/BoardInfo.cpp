/*
 * Words what identification found about a board as a few aligned lines and prints them through the
 * board's log, with helpers for the lines whose text depends on what is known.
 */
#include "BoardInfo.h"

#include "BoardLog.h"

namespace
{

const char kNotReadable[] = "not readable through this bootloader";

const char* AbilityText(Ability ability)
{
    switch (ability)
    {
    case Ability::Yes:
        return "yes";
    case Ability::No:
        return "no";
    case Ability::Unknown:
        // Without a default label the compiler can point out an Ability added later but not
        // handled here.
        break;
    }
    return "not known";
}

std::string BootloaderLine(const BoardInfo& info)
{
    if (info.bootloader.empty())
    {
        return "not one tarvik knows";
    }
    std::string line = info.bootloader;
    // Version and size are added independently, as either may be unknown: with 4.4 and 512 the
    // name is followed by ", version 4.4, in the top 512 bytes of the flash".
    if (!info.version.empty())
    {
        line += ", version " + info.version;
    }
    if (info.bootloaderBytes != 0)
    {
        line += ", in the top " + std::to_string(info.bootloaderBytes) + " bytes of the flash";
    }
    return line;
}

std::string EepromLine(const BoardInfo& info)
{
    std::string line = std::string("write ") + AbilityText(info.writesEeprom) + ", read " +
                       AbilityText(info.readsEeprom);
    if (!info.withoutEeprom.empty())
    {
        line += " (" + info.withoutEeprom + ")";
    }
    return line;
}

} // namespace

void ShowBoardInfo(BoardLog& log, const BoardInfo& info)
{
    log.Print("\nChip:       %s, signature %02x %02x %02x, %u bytes of flash, %u of EEPROM\n",
              info.chip.c_str(), info.signature[0], info.signature[1], info.signature[2],
              info.flashBytes, info.eepromBytes);
    log.Print("Bootloader: %s\n", BootloaderLine(info).c_str());
    // One Ability answers for both directions of the flash, while the EEPROM has one for each.
    log.Print("Flash:      write %s, read %s\n", AbilityText(info.flash), AbilityText(info.flash));
    log.Print("EEPROM:     %s\n", EepromLine(info).c_str());
    // The fuse and lock bytes start as 0, which would look like a real reading, so this flag
    // decides whether they are shown.
    if (info.fusesRead)
    {
        log.Print("Fuses:      low 0x%02x, high 0x%02x, extended 0x%02x\n", info.lowFuse,
                  info.highFuse, info.extendedFuse);
        log.Print("Lock bits:  0x%02x\n", info.lockBits);
    }
    else
    {
        log.Print("Fuses:      %s\n", kNotReadable);
        log.Print("Lock bits:  %s\n", kNotReadable);
    }
    log.Print("\n");
}
