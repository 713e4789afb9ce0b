// An AVR program with something in every place an ELF file can hold for the chip: code,
// tables of constants, initialised data and, with WITH_MEMORIES, EEPROM contents, fuses, lock
// bits, the signature and a section of its own high in flash.
#include <avr/io.h>
#include <avr/pgmspace.h>

#ifdef WITH_MEMORIES
#include <avr/eeprom.h>
#include <avr/fuse.h>
#include <avr/lock.h>
#include <avr/signature.h>

uint8_t gSettings[5] EEMEM = {1, 2, 3, 4, 5};
FUSES = {.low = 0xFF, .high = 0xDE, .extended = 0xFD};
LOCKBITS = 0xCF;
// Placed with -Wl,--section-start=.fwversion=0x7DF0.
const char gVersion[] __attribute__((used, section(".fwversion"))) = "1.2.3";
#endif

// Tables of constants, in flash before the code. With BIG there are three of 30000 bytes
// (one object may hold at most 32 KiB): a program past 64 KiB.
#ifdef BIG
#define TABLE_SIZE 30000
#else
#define TABLE_SIZE 3000
#endif

static const uint8_t gTable0[TABLE_SIZE] PROGMEM = {1, 1, 2, 3, 5, 8, 13, 21};
#ifdef BIG
static const uint8_t gTable1[TABLE_SIZE] PROGMEM = {34, 55, 89};
static const uint8_t gTable2[TABLE_SIZE] PROGMEM = {144, 233};
#endif

// Initial values that .data takes from flash at start.
volatile uint8_t gCounter = 42;
char gGreeting[] = "hello from the data section";

int main(void)
{
    DDRB = 0xFF;
    for (uint8_t i = 0;; i++)
    {
        PORTB = pgm_read_byte(&gTable0[i]) + gGreeting[i % 8] + gCounter;
#ifdef BIG
        PORTC = pgm_read_byte(&gTable1[i]) + pgm_read_byte(&gTable2[i]);
#endif
    }
}
