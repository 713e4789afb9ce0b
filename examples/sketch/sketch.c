/*
 * An application shaped like a typical sketch: setup() greets once on the UART (8N1, at
 * BAUD_RATE, 115200 by default) with "sketch-<rate>: hello", and loop() then prints a numbered
 * line every 100 ms. The greeting comes once only, as the application starts: a host that shows
 * the target's output at a rate of its own must not lose it.
 */
#include <avr/io.h>
#include <util/delay.h>

#include "uart.h"

static void UartPutName(void)
{
    UartPutText("sketch-");
    UartPutNumber(BAUD_RATE);
    UartPutText(": ");
}

int main(void)
{
    UartInit();
    UartPutName();
    UartPutText("hello\r\n");
    for (uint32_t line = 1;; line++)
    {
        _delay_ms(100);
        UartPutName();
        UartPutText("line ");
        UartPutNumber(line);
        UartPutText("\r\n");
    }
}
