/*
 * Keeps the flash image in one static buffer, filled through BackupAt() within the end
 * BackupReach() gives, then written out by BackupSave() as Intel HEX.
 */
#include "FlashBackup.h"

#include <string>

#include "Engine.h"
#include "IntelHexWriter.h"
#include "Log.h"
#include "Options.h"

// The largest flash of the devices known, the Mega 2560's.
static uint8_t gBackup[256 * 1024];

uint32_t BackupReach()
{
    // A 256 KiB flash with an 8 KiB boot section ends at 0x3E000, or at 0x40000 with readAll.
    uint32_t end = gDeviceInfo.flashSize - (gOptions.readAll ? 0 : gDeviceInfo.bootSize);
    if (end > sizeof gBackup)
    {
        LogError("The %s's flash is larger than a backup can hold\n", gDeviceInfo.name);
        return 0;
    }
    return end;
}

uint8_t* BackupAt(uint32_t address)
{
    return gBackup + address;
}

bool BackupSave(uint32_t end)
{
    std::string error;
    if (!WriteIntelHexFile(gOptions.readPath, gBackup, end, gDeviceInfo.pageSize, &error))
    {
        LogError("%s\n", error.c_str());
        return false;
    }
    return true;
}
