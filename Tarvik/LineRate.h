// Line rates beyond the POSIX speed constants (250000, 1000000, ...), through the kernel's second
// terminal interface, which takes the rate as a number. Kept apart from SerialPort because its
// header clashes with <termios.h>: this header needs neither.
#pragma once

#include <cstddef>
#include <cstdint>

// What a line is set to apart from its rate, as the kernel keeps it.
struct LineModes
{
    uint32_t inputFlags;
    uint32_t outputFlags;
    uint32_t controlFlags; // the speed bits in it are replaced
    uint32_t localFlags;
    uint8_t discipline;
    enum
    {
        CONTROL_CHARS = 19 // the kernel's own count: the first of <termios.h>'s
    };
    uint8_t controlChars[CONTROL_CHARS];
};

enum class LineApply
{
    Now,   // as TCSANOW
    Flush, // as TCSAFLUSH: output drained, unread input discarded, then the change
};

// Sets the line on `fd` to `modes` with both directions at `baudRate` bits per second, in one
// call. False (errno set) when the driver refuses, or when the rate it took instead is more than
// a UART's tolerance away from the one asked for (a driver rounds to what its clock can divide,
// or falls back to an older rate).
bool ApplyLineAtRate(int fd, const LineModes& modes, uint32_t baudRate, LineApply when);

// The output rate the line on `fd` runs at, in bits per second, however it was set; 0 when it
// cannot be read.
uint32_t ReadLineRate(int fd);
