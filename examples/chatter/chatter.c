/*
 * An application that never stops talking: a numbered line ("chatter 1", "chatter 2", ...)
 * every 100 ms on the UART (8N1, at BAUD_RATE, 115200 by default), from the moment it runs.
 * A host that resets the board and syncs with its bootloader has to get through this; and
 * once a new program is in, no more of these lines may follow.
 */
#include <avr/io.h>
#include <util/delay.h>

#include "uart.h"

int main(void)
{
    UartInit();
    for (uint16_t line = 1;; line++)
    {
        UartPutText("chatter ");
        UartPutNumber(line);
        UartPutText("\r\n");
        _delay_ms(100);
    }
}
