/*
 * The UART of the demo applications, polled, 8N1 at BAUD_RATE (default 115200; the build gives
 * the rate of the board's bootloader, so that the application talks at the line's rate).
 * Works on the ATmega168, ATmega328P, ATmega8, ATmega2560, ATmega1280, ATmega644P and
 * ATmega1284P (their first UART) at F_CPU.
 */
#ifndef DEMO_UART_H
#define DEMO_UART_H

#include <avr/io.h>
#include <stdint.h>

#ifndef BAUD_RATE
#define BAUD_RATE 115200UL
#endif

/* Double speed: at 16 MHz the divisor for 115200 baud is then 16 (2.1% off) rather than 8
   (3.5% off). The rounded divisor has to fit the low byte alone. */
#define UART_DIVISOR ((F_CPU + BAUD_RATE * 4UL) / (BAUD_RATE * 8UL) - 1)
#if UART_DIVISOR > 255
#error "BAUD_RATE is too low for this F_CPU"
#endif

/* The ATmega8 names its single UART without the index the others use. */
#if defined(UDR0)
#define UART_DATA UDR0
#define UART_STATUS UCSR0A
#define UART_RX_READY _BV(RXC0)
#define UART_TX_READY _BV(UDRE0)
#else
#define UART_DATA UDR
#define UART_STATUS UCSRA
#define UART_RX_READY _BV(RXC)
#define UART_TX_READY _BV(UDRE)
#endif

static inline void UartInit(void)
{
#if defined(UDR0)
    UCSR0A = _BV(U2X0);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UBRR0H = 0;
    UBRR0L = (uint8_t)UART_DIVISOR;
#else
    UCSRA = _BV(U2X);
    UCSRB = _BV(RXEN) | _BV(TXEN);
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UBRRH = 0; /* URSEL clear: this write goes to the divisor's high byte */
    UBRRL = (uint8_t)UART_DIVISOR;
#endif
}

static inline void UartPut(uint8_t ch)
{
    while (!(UART_STATUS & UART_TX_READY))
        ;
    UART_DATA = ch;
}

static inline void UartPutText(const char* text)
{
    while (*text)
        UartPut((uint8_t)*text++);
}

/* A number in decimal. */
static inline void UartPutNumber(uint32_t number)
{
    char digits[10]; /* 4294967295 at most */
    uint8_t count = 0;
    do
    {
        digits[count++] = (char)('0' + number % 10);
        number /= 10;
    } while (number);
    while (count)
        UartPut((uint8_t)digits[--count]);
}

#endif
