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

const BootloaderRow kBootloaders[] = {
    // optiboot answers software version 4 and up (and the generic 3 for every other parameter):
    // it fits the smallest boot section of at least 512 bytes.
    {"optiboot", ProtocolId::Stk500, 3, 4, 255, nullptr, 512, true, false, nullptr, 0},
    // ATmegaBOOT: hardware version 2, software 1.x.
    {"ATmegaBOOT", ProtocolId::Stk500, 2, 1, 1, nullptr, 0, false, false, kAtmegaBootSizes,
     Count(kAtmegaBootSizes)},
    // The Mega 2560's stock bootloader signs on with this name, and takes 8 KiB on the chips
    // whose largest boot section is that big.
    {"the Mega's STK500v2 bootloader", ProtocolId::Stk500v2, 0, 0, 0, "AVRISP_2", 8192, false, true,
     nullptr, 0},
    // The 32u4 boards' stock bootloader ("CATERINA", of which 'S' gives seven letters); the
    // boards' fuses choose the largest section, 4 KiB.
    {"Caterina", ProtocolId::Avr109, 0, 0, 0, "CATERIN", 4096, false, false, nullptr, 0},
    // LUFA's CDC bootloader, which Caterina was made from, in the same 4 KiB on the 32u4.
    {"LUFA's CDC bootloader", ProtocolId::Avr109, 0, 0, 0, "LUFACDC", 4096, false, false, nullptr,
     0},
};

bool Matches(const BootloaderRow& row, const BootloaderAnswer& answer)
{
    if (row.text != nullptr)
    {
        return answer.text != nullptr && strcmp(row.text, answer.text) == 0;
    }
    return row.hardwareVersion == answer.hardwareVersion &&
           answer.softwareMajor >= row.softwareMajorFrom &&
           answer.softwareMajor <= row.softwareMajorTo;
}

} // namespace

const BootloaderRow* RecogniseBootloader(ProtocolId protocol, const BootloaderAnswer& answer)
{
    for (const BootloaderRow& row : kBootloaders)
    {
        if (row.protocol == protocol && Matches(row, answer))
        {
            return &row;
        }
    }
    return nullptr;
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
