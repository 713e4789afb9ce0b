#!/bin/sh
# Builds the real-tool program files from blink.c into the given directory (default: this one).
# The image tests run it at test time too, so that every file checked comes from the tools
# installed now as well as from the committed copies.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
mkdir -p "$out"
cd "$out"

cflags="-mmcu=atmega168 -DF_CPU=16000000UL -Os"
avr-gcc $cflags -o blink.elf "$here/blink.c"
avr-objcopy -O binary -R .eeprom blink.elf blink.bin
avr-objcopy -O ihex -R .eeprom blink.elf blink.hex
avr-objcopy -O srec -R .eeprom blink.elf blink.srec
avr-objcopy -O srec --srec-forceS3 -R .eeprom blink.elf blink-s3.srec

# Intel HEX limited to 16-bit addresses: plain Intel output starts with a type 4 record.
srec_cat blink.hex -Intel -o blink-obs16.hex -Intel -address-length=2 -Output_Block_Size 16
srec_cat blink.hex -Intel -o blink-obs44.hex -Intel -address-length=2 -Output_Block_Size 44
# 64 data bytes: the longest record, in each format.
srec_cat blink.hex -Intel -o blink-obs64.hex -Intel -address-length=2 -Output_Block_Size 64
srec_cat blink.hex -Intel -o blink-obs32.srec -Motorola -Output_Block_Size 32
srec_cat blink.hex -Intel -o blink-obs64.srec -Motorola -Output_Block_Size 64
srec_cat blink.hex -Intel -o blink-len46.srec -Motorola -Line_Length 46
srec_cat blink.hex -Intel -o blink-s2.srec -Motorola -address-length=3 -Output_Block_Size 32
srec_cat blink.hex -Intel -o blink-s3-obs42.srec -Motorola -address-length=4 -Output_Block_Size 42
srec_cat blink.hex -Intel -o blink-s3-obs64.srec -Motorola -address-length=4 -Output_Block_Size 64

# Linked away from 0, the entry point is written as a type 3 start-address record.
avr-gcc $cflags -Wl,--section-start=.text=0x3800 -o start-address.elf "$here/blink.c"
avr-objcopy -O ihex -R .eeprom start-address.elf start-address.hex

rm -f blink.elf start-address.elf
chmod 644 blink.bin blink*.hex blink*.srec start-address.hex
