#include "DeviceTable.h"

#include <cstring>

#include "BoardLog.h"
#include "Log.h"

// Signatures, flash, page and EEPROM sizes as avrdude's configuration gives them; the boot sizes
// are the largest and the smallest boot section the chip's BOOTSZ fuses can choose.
const DeviceMap gDeviceMap[] = {
    // The first rows, in their order of old: the devices of the first bootloaders.
    {{0x1E, 0x92, 0x05}, {"ATMega48", 4096, 4096, 64, 6}, 0, 256},
    {{0x1E, 0x93, 0x07}, {"ATMega8", 8192, 2048, 64, 6}, 256, 512},
    {{0x1E, 0x93, 0x0A}, {"ATMega88", 8192, 2048, 64, 6}, 256, 512},
    {{0x1E, 0x94, 0x03}, {"ATMega16", 16384, 2048, 128, 7}, 256, 512},
    {{0x1E, 0x94, 0x06}, {"ATMega168", 16384, 2048, 128, 7}, 256, 512},
    {{0x1E, 0x94, 0x05}, {"ATMega169", 16384, 2048, 128, 7}, 256, 512},
    {{0x1E, 0x95, 0x02}, {"ATMega32", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x96, 0x02}, {"ATMega64", 65536, 8192, 256, 8}, 1024, 2048},
    {{0x1E, 0x97, 0x02}, {"ATMega128", 131072, 8192, 256, 8}, 1024, 4096},
    // The chips of the boards that carry stock bootloaders.
    {{0x1E, 0x95, 0x0F}, {"ATMega328P", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x95, 0x14}, {"ATMega328", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x95, 0x16}, {"ATMega328PB", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x94, 0x0B}, {"ATMega168P/PA", 16384, 2048, 128, 7}, 256, 512},
    {{0x1E, 0x93, 0x0F}, {"ATMega88P/PA", 8192, 2048, 64, 6}, 256, 512},
    {{0x1E, 0x92, 0x0A}, {"ATMega48P/PA", 4096, 4096, 64, 6}, 0, 256},
    {{0x1E, 0x95, 0x08}, {"ATMega324P", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x95, 0x11}, {"ATMega324PA", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x96, 0x0A}, {"ATMega644P/PA", 65536, 8192, 256, 8}, 1024, 2048},
    {{0x1E, 0x97, 0x06}, {"ATMega1284", 131072, 8192, 256, 8}, 1024, 4096},
    {{0x1E, 0x97, 0x05}, {"ATMega1284P", 131072, 8192, 256, 8}, 1024, 4096},
    // The Megas.
    {{0x1E, 0x97, 0x03}, {"ATMega1280", 131072, 8192, 256, 8}, 1024, 4096},
    {{0x1E, 0x97, 0x04}, {"ATMega1281", 131072, 8192, 256, 8}, 1024, 4096},
    {{0x1E, 0x98, 0x01}, {"ATMega2560", 262144, 8192, 256, 8}, 1024, 4096},
    {{0x1E, 0x98, 0x02}, {"ATMega2561", 262144, 8192, 256, 8}, 1024, 4096},
    // The chips with USB of their own (Leonardo, Micro, Pro Micro, Esplora, LilyPad USB).
    {{0x1E, 0x95, 0x87}, {"ATMega32U4", 32768, 4096, 128, 7}, 512, 1024},
    {{0x1E, 0x94, 0x88}, {"ATMega16U4", 16384, 4096, 128, 7}, 512, 512},
};

const size_t gNumDeviceMapEntries = sizeof(gDeviceMap) / sizeof(gDeviceMap[0]);

const DeviceMap* LookupDevice(const uint8_t* signature)
{
    for (size_t i = 0; i < gNumDeviceMapEntries; i++)
    {
        if (memcmp(gDeviceMap[i].signature, signature, sizeof(gDeviceMap[i].signature)) == 0)
        {
            return &gDeviceMap[i];
        }
    }
    return nullptr;
}

void LogSignature(BoardLog& log, const uint8_t* signature)
{
    if (gVerbose)
    {
        log.Print("Signature: %02x %02x %02x\n", signature[0], signature[1], signature[2]);
    }
}

const DeviceMap* IdentifyChip(BoardLog& log, const uint8_t* signature)
{
    LogSignature(log, signature);
    const DeviceMap* row = LookupDevice(signature);
    if (row == nullptr)
    {
        log.Error("Unknown device signature: %02x %02x %02x\n", signature[0], signature[1],
                  signature[2]);
        return nullptr;
    }
    log.Print("Found: %s\n", row->deviceInfo.name);
    return row;
}
