// Message framing, command and status codes of the STK500 communication protocol, version 2, as
// far as the host side of a bootloader download uses them.
#pragma once

// Framing: MESSAGE_START, a sequence number, the body's length (two bytes, high first), TOKEN,
// the body, and the XOR of every byte before the checksum.
#define MESSAGE_START 0x1B
#define TOKEN 0x0E

// General commands
#define CMD_SIGN_ON 0x01
#define CMD_SET_PARAMETER 0x02
#define CMD_GET_PARAMETER 0x03
#define CMD_LOAD_ADDRESS 0x06

// ISP commands
#define CMD_ENTER_PROGMODE_ISP 0x10
#define CMD_LEAVE_PROGMODE_ISP 0x11
#define CMD_CHIP_ERASE_ISP 0x12
#define CMD_PROGRAM_FLASH_ISP 0x13
#define CMD_READ_FLASH_ISP 0x14
#define CMD_PROGRAM_EEPROM_ISP 0x15
#define CMD_READ_EEPROM_ISP 0x16
#define CMD_READ_FUSE_ISP 0x18
#define CMD_READ_LOCK_ISP 0x1A
#define CMD_READ_SIGNATURE_ISP 0x1B
#define CMD_SPI_MULTI 0x1D

// Status: success
#define STATUS_CMD_OK 0x00
// Status: warnings
#define STATUS_CMD_TOUT 0x80
#define STATUS_RDY_BSY_TOUT 0x81
#define STATUS_SET_PARAM_MISSING 0x82
// Status: errors
#define STATUS_CMD_FAILED 0xC0
#define STATUS_CKSUM_ERROR 0xC1
#define STATUS_CMD_UNKNOWN 0xC9

// The serial-programming instruction bytes that the ISP commands carry for the chip (a
// bootloader writes its own flash and ignores them, but sends nothing without them).
#define ISP_PROGRAMMING_ENABLE_1 0xAC
#define ISP_PROGRAMMING_ENABLE_2 0x53
#define ISP_READ_SIGNATURE 0x30
#define ISP_LOAD_PAGE_LOW 0x40
#define ISP_WRITE_PAGE 0x4C
#define ISP_READ_PROGRAM_LOW 0x20

// CMD_PROGRAM_FLASH_ISP mode: page mode (0x01) with the ready/busy poll (0x40), and the page
// written at the end of the block (0x80).
#define PROGRAM_MODE_PAGE_WRITE 0xC1
