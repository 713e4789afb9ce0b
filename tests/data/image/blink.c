// A small AVR program whose image spans several segments: code plus a table of constants.
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <util/delay.h>

// Must match the initializer: 15 HUNDRED groups of 100 values. The largest value, 53 + 99 = 152,
// still fits a byte.
#define TABLE_SIZE 1500

static const uint8_t gPattern[TABLE_SIZE] PROGMEM = {
#define ROW(n) (n), (n) + 1, (n) + 2, (n) + 3, (n) + 4, (n) + 5, (n) + 6, (n) + 7, (n) + 8, (n) + 9
#define HUNDRED(n) ROW(n), ROW(n + 10), ROW(n + 20), ROW(n + 30), ROW(n + 40), ROW(n + 50), \
    ROW(n + 60), ROW(n + 70), ROW(n + 80), ROW(n + 90)
    HUNDRED(0), HUNDRED(3), HUNDRED(7), HUNDRED(11), HUNDRED(13), HUNDRED(17), HUNDRED(19),
    HUNDRED(23), HUNDRED(29), HUNDRED(31), HUNDRED(37), HUNDRED(41), HUNDRED(43), HUNDRED(47),
    HUNDRED(53)};

int main(void)
{
    DDRB = 0xFF;
    for (uint16_t i = 0;; i = (i + 1) % TABLE_SIZE)
    {
        // PROGMEM puts the table in flash; plain indexing would read data memory at the same
        // address instead.
        PORTB = pgm_read_byte(&gPattern[i]);
        _delay_ms(10);
    }
}
