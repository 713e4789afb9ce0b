// Packet types of the I2C serial dongle: the first payload byte of every dongle packet.
#pragma once

enum PacketType
{
    NoPacket = 0,
    GetI2CAddrPacket = 1,
    GetI2CAddrReplyPacket = 2,
    SetI2CAddrPacket = 3,
    SetI2CAddrReplyPacket = 4,
    ReadPacket = 5,
    ReadReplyPacket = 6,
    WritePacket = 7,
    CallPacket = 8,
    CallReplyPacket = 9,
};
