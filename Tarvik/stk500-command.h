// Command, response and parameter codes of the STK500 communication protocol, as far as the
// host side of a bootloader download uses them.
#pragma once

// Every command ends with this byte.
#define Sync_CRC_EOP 0x20

// Responses
#define Resp_STK_OK 0x10
#define Resp_STK_FAILED 0x11
#define Resp_STK_UNKNOWN 0x12
#define Resp_STK_NODEVICE 0x13
#define Resp_STK_INSYNC 0x14
#define Resp_STK_NOSYNC 0x15

// Commands
#define Cmnd_STK_GET_SYNC 0x30
#define Cmnd_STK_GET_SIGN_ON 0x31
#define Cmnd_STK_GET_PARAMETER 0x41
#define Cmnd_STK_ENTER_PROGMODE 0x50
#define Cmnd_STK_LEAVE_PROGMODE 0x51
#define Cmnd_STK_LOAD_ADDRESS 0x55
#define Cmnd_STK_PROG_PAGE 0x64
#define Cmnd_STK_READ_PAGE 0x74
#define Cmnd_STK_READ_SIGN 0x75

// Parameters of Cmnd_STK_GET_PARAMETER
#define Parm_STK_HW_VER 0x80
#define Parm_STK_SW_MAJOR 0x81
#define Parm_STK_SW_MINOR 0x82

// Memory types of the page commands
#define STK_MEMTYPE_FLASH 'F'
#define STK_MEMTYPE_EEPROM 'E'
