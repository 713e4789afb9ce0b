/*
 * Demo application for the simulated board: greets on the UART (8N1, at BAUD_RATE, 115200 by
 * default) as soon as it runs, greets again every second, and echoes every byte it receives in
 * between. Built for the ATmega168, ATmega328P and ATmega8 at 16 MHz; see the Makefile.
 */
#include <avr/io.h>
#include <util/delay.h>

#include "uart.h"

static const char gGreeting[] = "Hello from tarvik's demo board!\r\n";

/* A build with a firmware version record where the linker is told to put it, as some projects
 * keep one at a fixed place: inside a page of its own, away from the program. */
#ifdef FW_VERSION
const char gFirmwareVersion[] __attribute__((section(".fwversion"), used)) = FW_VERSION;
#endif

/* Echoes what arrives for about one second. The receiver holds two bytes behind the one being
 * received, so the loop looks far more often than a byte takes at 115200 (87 us): a burst of
 * keys is echoed whole. */
static void EchoForOneSecond(void)
{
    for (uint32_t tick = 0; tick < 100000; tick++)
    {
        if (UART_STATUS & UART_RX_READY)
            UartPut(UART_DATA);
        _delay_us(10);
    }
}

int main(void)
{
    UartInit();
    for (;;)
    {
        UartPutText(gGreeting);
        EchoForOneSecond();
    }
}
