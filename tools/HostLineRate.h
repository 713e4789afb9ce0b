// The rate the host set on its end of the board's line, as a number: also a rate outside the
// POSIX speed constants (250000, 1000000), which the host sets through the kernel's second
// terminal interface. Kept apart because that interface's header clashes with <termios.h>.
#pragma once

// The output rate of the line on `fd` (the pty's master gives the settings of its slave), in
// bits per second; 0 when it cannot be read.
unsigned ReadHostLineRate(int fd);
