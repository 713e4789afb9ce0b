// A scripted urboot on the master side of a pseudo-terminal pair, answering urprotocol as the
// published images do: its own UR_INSYNC and UR_OK around every answer, byte addresses (three
// bytes above 64 KiB), one page per write, and its table in the top six bytes of the flash. It
// can be told to end an answer with a wrong byte, and (as every flash target) to lie about bytes
// it reads back.
#pragma once

#include <cstdint>
#include <vector>

#include "FlashTarget.h"

class UrbootTarget : public FlashTarget
{
  public:
    struct Chip
    {
        uint8_t inSync = 0xA0; // the ATmega328P's vector build: MCU id 119, features 0x14
        uint8_t ok = 0x77;
        uint32_t flashSize = 32 * 1024;
        uint32_t pageSize = 128;
        // Pages, vector, the RJMP of the page-write routine, capabilities, version (u8.0).
        Bytes table = {0x03, 0x19, 0xC5, 0xCF, 0x67, 0x40};
    };

    UrbootTarget(int masterFd, const Chip& chip);
    ~UrbootTarget() override;

    // The answer to the `number`th command (from 1, synchronisation requests among them) ends
    // with this byte in place of UR_OK.
    void endAnswerWith(size_t number, uint8_t byte);
    // The command bytes taken, in order.
    Bytes commands();

  private:
    void received(const uint8_t* bytes, size_t count) override;
    // With m_mutex held: the answer to the command in m_command, complete.
    Bytes execute();
    size_t CommandLength() const;

    Chip m_chip;
    Bytes m_command;
    Bytes m_commands;
    size_t m_badEndAt = 0;
    uint8_t m_badEnd = 0;
};
