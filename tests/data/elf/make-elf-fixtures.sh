#!/bin/sh
# Builds ELF programs from memories.c into the given directory, each with the Intel HEX that
# avr-objcopy makes of it: plain (code, a table, .data), memories (also EEPROM, fuses, lock
# bits, the signature and a section at 0x7DF0) and big (past 64 KiB on the ATmega2560); and
# mega, the plain program built for the ATmega2560, with no HEX. The HEX of memories leaves out
# what avr-objcopy could only write with type 4 records.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?give the output directory}
mkdir -p "$out"
cd "$out"

cflags="-DF_CPU=16000000UL -Os"
avr-gcc -mmcu=atmega328p $cflags -o plain.elf "$here/memories.c"
avr-objcopy -O ihex -R .eeprom plain.elf plain.hex

avr-gcc -mmcu=atmega328p $cflags -DWITH_MEMORIES -Wl,--section-start=.fwversion=0x7DF0 \
    -o memories.elf "$here/memories.c"
avr-objcopy -O ihex -R .eeprom -R .fuse -R .lock -R .signature memories.elf memories.hex

avr-gcc -mmcu=atmega2560 $cflags -DBIG -o big.elf "$here/memories.c"
avr-objcopy -O ihex -R .eeprom big.elf big.hex

avr-gcc -mmcu=atmega2560 $cflags -o mega.elf "$here/memories.c"
