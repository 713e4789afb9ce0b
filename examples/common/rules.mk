# Rules shared by the demo applications' Makefiles, which set NAME (the source is NAME.c) and
# OUT. A variant is <mcu> (at 115200 baud) or <mcu>_<baud>.
VARIANTS = atmega168 atmega8 atmega328p atmega2560 atmega168_19200 atmega328p_57600 \
           atmega1280_57600
CC = avr-gcc
OBJCOPY = avr-objcopy
CFLAGS = -Os -std=gnu99 -Wall -Wextra -DF_CPU=16000000UL -I../common

variant_mcu = $(word 1,$(subst _, ,$(1)))
variant_baud = $(or $(word 2,$(subst _, ,$(1))),115200)

all: $(foreach v,$(VARIANTS),$(OUT)/$(NAME)_$(v).hex $(OUT)/$(NAME)_$(v).bin)

$(OUT)/$(NAME)_%.elf: $(NAME).c ../common/uart.h
	$(CC) $(CFLAGS) -mmcu=$(call variant_mcu,$*) -DBAUD_RATE=$(call variant_baud,$*)UL -o $@ $<

$(OUT)/$(NAME)_%.hex: $(OUT)/$(NAME)_%.elf
	$(OBJCOPY) -O ihex -R .eeprom $< $@

$(OUT)/$(NAME)_%.bin: $(OUT)/$(NAME)_%.elf
	$(OBJCOPY) -O binary -R .eeprom $< $@

clean:
	rm -f $(foreach v,$(VARIANTS),$(foreach e,elf hex bin,$(OUT)/$(NAME)_$(v).$(e)))

.PHONY: all clean
.PRECIOUS: $(OUT)/$(NAME)_%.elf
