#include "UsbBoards.h"

namespace
{

// The stock boards by the USB identity of their port. The Uno and the Mega 2560 carry a USB
// chip of their own in front of the UART (the 16U2), so their bootloader is the serial one; the
// 32u4 boards speak USB themselves, and their sketch resets into a USB bootloader (Caterina) at
// the touch, which enumerates under a product id of its own. A USB serial adapter says nothing of
// the board behind it.
const KnownBoard kKnownBoards[] = {
    {0x2341, 0x0043, "Arduino Uno", true, ProtocolId::Stk500, 115200, false, false},
    {0x2341, 0x0001, "Arduino Uno", true, ProtocolId::Stk500, 115200, false, false},
    {0x2a03, 0x0043, "Arduino Uno", true, ProtocolId::Stk500, 115200, false, false},
    {0x2a03, 0x0001, "Arduino Uno", true, ProtocolId::Stk500, 115200, false, false},
    {0x2341, 0x0010, "Arduino Mega 2560", true, ProtocolId::Stk500v2, 115200, false, false},
    {0x2341, 0x0042, "Arduino Mega 2560", true, ProtocolId::Stk500v2, 115200, false, false},
    {0x2a03, 0x0010, "Arduino Mega 2560", true, ProtocolId::Stk500v2, 115200, false, false},
    {0x2a03, 0x0042, "Arduino Mega 2560", true, ProtocolId::Stk500v2, 115200, false, false},
    {0x2341, 0x0036, "Arduino Leonardo", true, ProtocolId::Avr109, 57600, true, true},
    {0x2341, 0x8036, "Arduino Leonardo", true, ProtocolId::Avr109, 57600, true, false},
    {0x2a03, 0x0036, "Arduino Leonardo", true, ProtocolId::Avr109, 57600, true, true},
    {0x2a03, 0x8036, "Arduino Leonardo", true, ProtocolId::Avr109, 57600, true, false},
    {0x2341, 0x0037, "Arduino Micro", true, ProtocolId::Avr109, 57600, true, true},
    {0x2341, 0x8037, "Arduino Micro", true, ProtocolId::Avr109, 57600, true, false},
    {0x2a03, 0x0037, "Arduino Micro", true, ProtocolId::Avr109, 57600, true, true},
    {0x2a03, 0x8037, "Arduino Micro", true, ProtocolId::Avr109, 57600, true, false},
    {0x2341, 0x003c, "Arduino Esplora", true, ProtocolId::Avr109, 57600, true, true},
    {0x2341, 0x803c, "Arduino Esplora", true, ProtocolId::Avr109, 57600, true, false},
    {0x2a03, 0x003c, "Arduino Esplora", true, ProtocolId::Avr109, 57600, true, true},
    {0x2a03, 0x803c, "Arduino Esplora", true, ProtocolId::Avr109, 57600, true, false},
    {0x1b4f, 0x9205, "SparkFun Pro Micro", true, ProtocolId::Avr109, 57600, true, true},
    {0x1b4f, 0x9206, "SparkFun Pro Micro", true, ProtocolId::Avr109, 57600, true, false},
    {0x0403, 0x6001, "FTDI FT232R adapter", false, ProtocolId::Stk500, 0, false, false},
    {0x0403, 0x6015, "FTDI FT-X adapter", false, ProtocolId::Stk500, 0, false, false},
    {0x1a86, 0x7523, "CH340 adapter", false, ProtocolId::Stk500, 0, false, false},
    {0x1a86, 0x5523, "CH341 adapter", false, ProtocolId::Stk500, 0, false, false},
    {0x10c4, 0xea60, "CP210x adapter", false, ProtocolId::Stk500, 0, false, false},
    {0x067b, 0x2303, "PL2303 adapter", false, ProtocolId::Stk500, 0, false, false},
};

} // namespace

const KnownBoard* LookUpBoard(uint16_t vendor, uint16_t product)
{
    for (const KnownBoard& board : kKnownBoards)
    {
        if (board.vendor == vendor && board.product == product)
        {
            return &board;
        }
    }
    return nullptr;
}
