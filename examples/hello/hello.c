/*
 * Demo application for the simulated board: greets on the UART at 115200 baud (8N1) as soon
 * as it runs, greets again every second, and echoes every byte it receives in between.
 * Built for the ATmega168 and the ATmega8 at 16 MHz; see the Makefile.
 */
#include <avr/io.h>
#include <util/delay.h>

#define BAUD_RATE 115200UL

/* The ATmega8 names its single UART without the index the ATmega168 uses. */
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

static const char gGreeting[] = "Hello from tarvik's demo board!\r\n";

static void UartInit(void)
{
    /* Double speed: at 16 MHz the divisor for 115200 baud is then 16 (2.1% off) rather than
       8 (3.5% off). */
    const uint8_t divisor = (uint8_t)((F_CPU + BAUD_RATE * 4UL) / (BAUD_RATE * 8UL) - 1);
#if defined(UDR0)
    UCSR0A = _BV(U2X0);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UBRR0H = 0;
    UBRR0L = divisor;
#else
    UCSRA = _BV(U2X);
    UCSRB = _BV(RXEN) | _BV(TXEN);
    UCSRC = _BV(URSEL) | _BV(UCSZ1) | _BV(UCSZ0);
    UBRRH = 0; /* URSEL clear: this write goes to the divisor's high byte */
    UBRRL = divisor;
#endif
}

static void UartPut(uint8_t ch)
{
    while (!(UART_STATUS & UART_TX_READY))
        ;
    UART_DATA = ch;
}

static void UartPutText(const char* text)
{
    while (*text)
        UartPut((uint8_t)*text++);
}

/* Echoes what arrives for about one second. */
static void EchoForOneSecond(void)
{
    for (uint16_t tick = 0; tick < 10000; tick++)
    {
        if (UART_STATUS & UART_RX_READY)
            UartPut(UART_DATA);
        _delay_us(100);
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
