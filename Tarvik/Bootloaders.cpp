#include "Bootloaders.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "DeviceTable.h"

namespace
{

// ATmegaBOOT takes the section the boards' fuses choose for it.
const BootloaderChipSize kAtmegaBootSizes[] = {
    {"ATMega8", 1024},   {"ATMega168", 2048},  {"ATMega328P", 2048},
    {"ATMega328", 2048}, {"ATMega1280", 4096},
};

template <size_t N> constexpr size_t Count(const BootloaderChipSize (&)[N])
{
    return N;
}

// What the stock bootloaders can do. optiboot 4.4 reads the memory type of a page command and
// throws it away: an EEPROM page lands in the flash at the same address, and an EEPROM read
// gives the flash. optiboot 8.3 in its 512 bytes takes an EEPROM page, answers half of its answer
// and waits for its watchdog. Its bigboot build and ATmegaBOOT write and read the EEPROM at the
// word address they double. optiboot and ATmegaBOOT answer every fuse read with 0x00. The Mega
// 2560's bootloader reads its fuses, writes the EEPROM at the address given, and reads it from
// twice that address. Caterina's 'B' and 'g' with 'E' move EEPROM bytes at byte addresses; 'F',
// 'N', 'Q' and 'r' read the fuses and the lock bits.
const BootloaderAbilities kWritesEepromIntoFlash = {
    false, false, false, false, false, false, "it writes EEPROM data into the flash"};
const BootloaderAbilities kWithoutEeprom = {
    false, false, false, false, false, false, "this build has no EEPROM"};
const BootloaderAbilities kWordAddressedEeprom = {true, true, false, false, true, true, nullptr};
const BootloaderAbilities kBuildsDiffer = {false, false, false, true, true, true, nullptr};
const BootloaderAbilities kMegaStk500v2 = {true, true, true, false, false, true, nullptr};
const BootloaderAbilities kCaterina = {true, true, true, false, false, false, nullptr};
// urboot moves EEPROM bytes at the byte address given where its table says it has EEPROM.
const BootloaderAbilities kUrbootEeprom = {true, true, false, false, false, false, nullptr};

// The more particular rows come first: the first that matches is the bootloader's.
// clang-format off
const BootloaderRow kBootloaders[] = {
    // The Uno's and the new Nano's optiboot.
    {"optiboot", ProtocolId::Stk500, 3, 4, 4, nullptr, 512, true, false, nullptr, 0,
     {4, 4, false}, kWritesEepromIntoFlash},
    // optiboot 8.3 and its bigboot, told apart by their size.
    {"optiboot", ProtocolId::Stk500, 3, 8, 8, nullptr, 512, true, false, nullptr, 0,
     {3, 3, true}, kWithoutEeprom},
    {"bigboot", ProtocolId::Stk500, 3, 8, 8, nullptr, 1024, true, false, nullptr, 0,
     {3, 3, true}, kWordAddressedEeprom},
    // Every other optiboot answers software version 4 and up (and the generic 3 for every other
    // parameter): it fits the smallest boot section of at least 512 bytes.
    {"optiboot", ProtocolId::Stk500, 3, 4, 255, nullptr, 512, true, false, nullptr, 0,
     {}, kBuildsDiffer},
    // ATmegaBOOT: hardware version 2, software 1.x.
    {"ATmegaBOOT", ProtocolId::Stk500, 2, 1, 1, nullptr, 0, false, false, kAtmegaBootSizes,
     Count(kAtmegaBootSizes), {}, kWordAddressedEeprom},
    // The Mega 2560's stock bootloader signs on with this name, and takes 8 KiB on the chips
    // whose largest boot section is that big.
    {"the Mega's STK500v2 bootloader", ProtocolId::Stk500v2, 0, 0, 0, "AVRISP_2", 8192, false, true,
     nullptr, 0, {}, kMegaStk500v2},
    // The 32u4 boards' stock bootloader ("CATERINA", of which 'S' gives seven letters); the
    // boards' fuses choose the largest section, 4 KiB.
    {"Caterina", ProtocolId::Avr109, 0, 0, 0, "CATERIN", 4096, false, false, nullptr, 0,
     {}, kCaterina},
    // LUFA's CDC bootloader, which Caterina was made from, in the same 4 KiB on the 32u4: it
    // moves EEPROM and reads fuses as Caterina does.
    {"LUFA's CDC bootloader", ProtocolId::Avr109, 0, 0, 0, "LUFACDC", 4096, false, false, nullptr,
     0, {}, kCaterina},
    // urboot: its size and version are in its table at the top of the flash, and so is whether
    // it has EEPROM, for which the engine answers urboot's own feature letter as the text ('e',
    // or '-' for a build without).
    {"urboot", ProtocolId::Urboot, 0, 0, 0, "e", 0, false, false, nullptr, 0, {}, kUrbootEeprom},
    {"urboot", ProtocolId::Urboot, 0, 0, 0, "-", 0, false, false, nullptr, 0, {}, kWithoutEeprom},
};
// clang-format on

// Everything of the answer but the size.
bool MatchesVersion(const BootloaderRow& row, const BootloaderAnswer& answer)
{
    if (row.text != nullptr)
    {
        return answer.text != nullptr && strcmp(row.text, answer.text) == 0;
    }
    return row.hardwareVersion == answer.hardwareVersion &&
           answer.softwareMajor >= row.softwareMajorFrom &&
           answer.softwareMajor <= row.softwareMajorTo &&
           answer.softwareMinor >= row.versions.minorFrom &&
           answer.softwareMinor <= row.versions.minorTo;
}

} // namespace

const BootloaderRow* RecogniseBootloader(ProtocolId protocol, const BootloaderAnswer& answer)
{
    for (const BootloaderRow& row : kBootloaders)
    {
        if (row.protocol != protocol || !MatchesVersion(row, answer))
        {
            continue;
        }
        // A row told by its size matches only once the size has been found to be its own.
        if (!row.versions.toldBySize || (answer.bytes != 0 && answer.bytes == row.bytes))
        {
            return &row;
        }
    }
    return nullptr;
}

std::vector<uint32_t> SizesToTellApart(ProtocolId protocol, const BootloaderAnswer& answer,
                                       const DeviceMap& chip)
{
    std::vector<uint32_t> sizes;
    for (const BootloaderRow& row : kBootloaders)
    {
        uint32_t bytes = BootloaderBytes(row, chip);
        if (row.protocol == protocol && row.versions.toldBySize && MatchesVersion(row, answer) &&
            bytes != 0 && bytes < chip.deviceInfo.flashSize &&
            std::find(sizes.begin(), sizes.end(), bytes) == sizes.end())
        {
            sizes.push_back(bytes);
        }
    }
    std::sort(sizes.rbegin(), sizes.rend());
    return sizes;
}

bool IsOptibootStart(const uint8_t* bytes)
{
    return bytes[0] == 0x01 && bytes[1] == 0xC0 && (bytes[3] & 0xF0) == 0xC0;
}

std::string BootloaderTexts(ProtocolId protocol)
{
    std::string texts;
    for (const BootloaderRow& row : kBootloaders)
    {
        if (row.protocol == protocol && row.text != nullptr)
        {
            texts += (texts.empty() ? "" : ", ") + std::string(row.text);
        }
    }
    return texts;
}

uint32_t BootloaderBytes(const BootloaderRow& bootloader, const DeviceMap& chip)
{
    if (bootloader.byChip != nullptr)
    {
        for (size_t i = 0; i < bootloader.byChipCount; ++i)
        {
            if (strcmp(bootloader.byChip[i].chip, chip.deviceInfo.name) == 0)
            {
                return bootloader.byChip[i].bytes;
            }
        }
        return 0;
    }
    uint32_t bytes = bootloader.bytes;
    if (bootloader.onlyWhereItFits && chip.deviceInfo.bootSize < bytes)
    {
        return 0;
    }
    if (bootloader.atLeastSmallestBoot)
    {
        bytes = std::max(bytes, chip.smallestBootSize);
    }
    return bytes;
}

std::string BootloaderTitle(const char* name, const BootloaderVersion& version)
{
    std::string title = name != nullptr ? name : "";
    if (version.major >= 0)
    {
        title += " " + std::to_string(version.major) + "." + std::to_string(version.minor);
    }
    return title;
}
