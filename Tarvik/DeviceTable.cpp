#include "DeviceTable.h"

#include <cstring>

#include "BoardLog.h"
#include "Log.h"

// Signatures, flash, page and EEPROM sizes as avrdude's configuration gives them; the boot sizes
// are the largest and the smallest boot section the chip's BOOTSZ fuses can choose; the family is
// the one avr-gcc writes into the ELF file of a program built with the chip's -mmcu (the
// ATmega328PB, newer than the avr-gcc of Debian's, is avr5 like the ATmega328P it extends).
const DeviceMap gDeviceMap[] = {
    // The first rows, in their order of old: the devices of the first bootloaders.
    {{0x1E, 0x92, 0x05}, {"ATMega48", 4096, 4096, 64, 6}, 0, 256, FAMILY_AVR4},
    {{0x1E, 0x93, 0x07}, {"ATMega8", 8192, 2048, 64, 6}, 256, 512, FAMILY_AVR4},
    {{0x1E, 0x93, 0x0A}, {"ATMega88", 8192, 2048, 64, 6}, 256, 512, FAMILY_AVR4},
    {{0x1E, 0x94, 0x03}, {"ATMega16", 16384, 2048, 128, 7}, 256, 512, FAMILY_AVR5},
    {{0x1E, 0x94, 0x06}, {"ATMega168", 16384, 2048, 128, 7}, 256, 512, FAMILY_AVR5},
    {{0x1E, 0x94, 0x05}, {"ATMega169", 16384, 2048, 128, 7}, 256, 512, FAMILY_AVR5},
    {{0x1E, 0x95, 0x02}, {"ATMega32", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x96, 0x02}, {"ATMega64", 65536, 8192, 256, 8}, 1024, 2048, FAMILY_AVR5},
    {{0x1E, 0x97, 0x02}, {"ATMega128", 131072, 8192, 256, 8}, 1024, 4096, FAMILY_AVR51},
    // The chips of the boards that carry stock bootloaders.
    {{0x1E, 0x95, 0x0F}, {"ATMega328P", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x95, 0x14}, {"ATMega328", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x95, 0x16}, {"ATMega328PB", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x94, 0x0B}, {"ATMega168P/PA", 16384, 2048, 128, 7}, 256, 512, FAMILY_AVR5},
    {{0x1E, 0x93, 0x0F}, {"ATMega88P/PA", 8192, 2048, 64, 6}, 256, 512, FAMILY_AVR4},
    {{0x1E, 0x92, 0x0A}, {"ATMega48P/PA", 4096, 4096, 64, 6}, 0, 256, FAMILY_AVR4},
    {{0x1E, 0x95, 0x08}, {"ATMega324P", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x95, 0x11}, {"ATMega324PA", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x96, 0x0A}, {"ATMega644P/PA", 65536, 8192, 256, 8}, 1024, 2048, FAMILY_AVR5},
    {{0x1E, 0x97, 0x06}, {"ATMega1284", 131072, 8192, 256, 8}, 1024, 4096, FAMILY_AVR51},
    {{0x1E, 0x97, 0x05}, {"ATMega1284P", 131072, 8192, 256, 8}, 1024, 4096, FAMILY_AVR51},
    // The Megas.
    {{0x1E, 0x97, 0x03}, {"ATMega1280", 131072, 8192, 256, 8}, 1024, 4096, FAMILY_AVR51},
    {{0x1E, 0x97, 0x04}, {"ATMega1281", 131072, 8192, 256, 8}, 1024, 4096, FAMILY_AVR51},
    {{0x1E, 0x98, 0x01}, {"ATMega2560", 262144, 8192, 256, 8}, 1024, 4096, FAMILY_AVR6},
    {{0x1E, 0x98, 0x02}, {"ATMega2561", 262144, 8192, 256, 8}, 1024, 4096, FAMILY_AVR6},
    // The chips with USB of their own (Leonardo, Micro, Pro Micro, Esplora, LilyPad USB).
    {{0x1E, 0x95, 0x87}, {"ATMega32U4", 32768, 4096, 128, 7}, 512, 1024, FAMILY_AVR5},
    {{0x1E, 0x94, 0x88}, {"ATMega16U4", 16384, 4096, 128, 7}, 512, 512, FAMILY_AVR5},
    // The smallest of the chips of the boards that MightyCore serves.
    {{0x1E, 0x94, 0x0A}, {"ATMega164P/PA", 16384, 2048, 128, 7}, 256, 512, FAMILY_AVR5},
};

const size_t gNumDeviceMapEntries = sizeof(gDeviceMap) / sizeof(gDeviceMap[0]);

// The numbers are binutils' E_AVR_MACH_*; each example is a chip avr-gcc builds for in that
// family (avrxmega3 from avr-gcc 8 on). avrxmega1 has no chip.
static const AvrFamily kAvrFamilies[] = {
    {1, "avr1", "ATtiny11"},
    {2, "avr2", "AT90S8515"},
    {25, "avr25", "ATtiny85"},
    {3, "avr3", "AT43USB355"},
    {31, "avr31", "ATmega103"},
    {35, "avr35", "ATmega16U2"},
    {4, "avr4", "ATmega8"},
    {5, "avr5", "ATmega328P"},
    {51, "avr51", "ATmega1280"},
    {6, "avr6", "ATmega2560"},
    {100, "avrtiny", "ATtiny10"},
    {102, "avrxmega2", "ATxmega32A4"},
    {103, "avrxmega3", "ATmega4809"},
    {104, "avrxmega4", "ATxmega64A3"},
    {105, "avrxmega5", "ATxmega64A1"},
    {106, "avrxmega6", "ATxmega128A3"},
    {107, "avrxmega7", "ATxmega128A1"},
};

const AvrFamily* LookUpAvrFamily(unsigned number)
{
    for (const AvrFamily& family : kAvrFamilies)
    {
        if (family.number == number)
        {
            return &family;
        }
    }
    return nullptr;
}

// urboot names the chip it runs on by an MCU id of its own (which avrdude's configuration gives
// each part as "mcuid"), since it answers no signature read. Chips whose variants share one
// signature have an id each.
struct UrbootMcu
{
    uint16_t mcuId;
    uint8_t signature[3];
};

static const UrbootMcu kUrbootMcus[] = {
    {67, {0x1E, 0x92, 0x05}},  // ATmega48
    {69, {0x1E, 0x92, 0x0A}},  // ATmega48P
    {70, {0x1E, 0x92, 0x0A}},  // ATmega48PA
    {45, {0x1E, 0x93, 0x07}},  // ATmega8
    {79, {0x1E, 0x93, 0x0A}},  // ATmega88
    {81, {0x1E, 0x93, 0x0F}},  // ATmega88P
    {82, {0x1E, 0x93, 0x0F}},  // ATmega88PA
    {49, {0x1E, 0x94, 0x03}},  // ATmega16
    {99, {0x1E, 0x94, 0x06}},  // ATmega168
    {101, {0x1E, 0x94, 0x0B}}, // ATmega168P
    {102, {0x1E, 0x94, 0x0B}}, // ATmega168PA
    {104, {0x1E, 0x94, 0x05}}, // ATmega169
    {93, {0x1E, 0x94, 0x0A}},  // ATmega164P
    {94, {0x1E, 0x94, 0x0A}},  // ATmega164PA
    {58, {0x1E, 0x95, 0x02}},  // ATmega32
    {118, {0x1E, 0x95, 0x14}}, // ATmega328
    {119, {0x1E, 0x95, 0x0F}}, // ATmega328P
    {120, {0x1E, 0x95, 0x16}}, // ATmega328PB
    {111, {0x1E, 0x95, 0x08}}, // ATmega324P
    {112, {0x1E, 0x95, 0x11}}, // ATmega324PA
    {65, {0x1E, 0x95, 0x87}},  // ATmega32U4
    {57, {0x1E, 0x94, 0x88}},  // ATmega16U4
    {72, {0x1E, 0x96, 0x02}},  // ATmega64
    {129, {0x1E, 0x96, 0x0A}}, // ATmega644P
    {130, {0x1E, 0x96, 0x0A}}, // ATmega644PA
    {85, {0x1E, 0x97, 0x02}},  // ATmega128
    {140, {0x1E, 0x97, 0x06}}, // ATmega1284
    {141, {0x1E, 0x97, 0x05}}, // ATmega1284P
    {138, {0x1E, 0x97, 0x03}}, // ATmega1280
    {139, {0x1E, 0x97, 0x04}}, // ATmega1281
    {143, {0x1E, 0x98, 0x01}}, // ATmega2560
    {144, {0x1E, 0x98, 0x02}}, // ATmega2561
};

const DeviceMap* LookupDeviceByUrbootId(unsigned mcuId)
{
    for (const UrbootMcu& mcu : kUrbootMcus)
    {
        if (mcu.mcuId == mcuId)
        {
            return LookupDevice(mcu.signature);
        }
    }
    return nullptr;
}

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
