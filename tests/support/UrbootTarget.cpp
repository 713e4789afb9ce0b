#include "UrbootTarget.h"

#include <algorithm>

namespace
{

const uint8_t UR_PROG_PAGE_FL = 0x02;
const uint8_t UR_READ_PAGE_FL = 0x03;
const uint8_t UR_CHIP_ERASE = 0x52;
const uint8_t UR_EOP = 0x20;

} // namespace

UrbootTarget::UrbootTarget(int masterFd, const Chip& chip)
    : FlashTarget(masterFd, chip.flashSize, 0xFF), m_chip(chip)
{
    std::copy(chip.table.begin(), chip.table.end(), m_flash.end() - chip.table.size());
    start();
}

UrbootTarget::~UrbootTarget()
{
    stop();
}

void UrbootTarget::endAnswerWith(size_t number, uint8_t byte)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_badEndAt = number;
    m_badEnd = byte;
}

Bytes UrbootTarget::commands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

// The command byte, the address and length where it takes them, a page's bytes, UR_EOP.
size_t UrbootTarget::CommandLength() const
{
    size_t addressBytes = m_chip.flashSize > 64 * 1024 ? 3 : 2;
    size_t lengthBytes = m_chip.pageSize > 256 ? 2 : 1;
    switch (m_command[0])
    {
    case UR_PROG_PAGE_FL:
        return 1 + addressBytes + lengthBytes + m_chip.pageSize + 1;
    case UR_READ_PAGE_FL:
        return 1 + addressBytes + lengthBytes + 1;
    default:
        return 2; // the synchronisation request, and every other command this target takes
    }
}

Bytes UrbootTarget::execute()
{
    Bytes answer = {m_chip.inSync};
    uint8_t command = m_command[0];
    if (command == UR_PROG_PAGE_FL || command == UR_READ_PAGE_FL)
    {
        size_t addressBytes = m_chip.flashSize > 64 * 1024 ? 3 : 2;
        uint32_t address = 0;
        for (size_t i = 0; i < addressBytes; ++i)
        {
            address |= uint32_t(m_command[1 + i]) << (8 * i);
        }
        const uint8_t* length = &m_command[1 + addressBytes];
        bool twoBytes = m_chip.pageSize > 256;
        uint32_t count =
            twoBytes ? (uint32_t(length[0]) << 8 | length[1]) : (length[0] == 0 ? 256u : length[0]);
        const uint8_t* data = length + (twoBytes ? 2 : 1);
        if (command == UR_PROG_PAGE_FL)
        {
            writeFlash(address, data, m_chip.pageSize);
        }
        for (uint32_t i = 0; command == UR_READ_PAGE_FL && i < count; ++i)
        {
            answer.push_back(readBack(uint64_t(address) + i));
        }
    }
    else if (command == UR_CHIP_ERASE)
    {
        std::fill(m_flash.begin(), m_flash.end() - m_chip.table[0] * m_chip.pageSize, 0xFF);
    }
    answer.push_back(m_commands.size() == m_badEndAt ? m_badEnd : m_chip.ok);
    return answer;
}

void UrbootTarget::received(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        Bytes answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wire.push_back(bytes[i]);
            m_command.push_back(bytes[i]);
            changed();
            if (m_command.size() < CommandLength())
            {
                continue;
            }
            m_commands.push_back(m_command[0]);
            // A command that does not end in UR_EOP makes urboot reset through its watchdog,
            // without a word.
            if (m_command.back() == UR_EOP)
            {
                answer = execute();
            }
            m_command.clear();
        }
        if (!answer.empty())
        {
            write(answer);
        }
    }
}
