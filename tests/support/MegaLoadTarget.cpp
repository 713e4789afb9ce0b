/*
 * Plays the bootloader's side of a download, one received byte at a time. The prompt answer brings
 * out the device description; then each page passes through its number, data and check byte, and
 * finishPage answers it, until the execute code ends the session. The test's settings, the
 * counters and the flash are shared with the receiving side, so the methods that touch them lock
 * m_mutex, and the private helpers run with it already held.
 */
#include "MegaLoadTarget.h"

#include <algorithm>

namespace
{

const uint8_t Prompt = '>';
const uint8_t PromptAnswer = '<';
const uint8_t Confirm = '!';
const uint8_t Refuse = '@';
const uint8_t ExecByte = 0xFF;

// The size a description character stands for: `base` doubled once per step past `first`;
// 0 for a character outside the `count` it has.
uint32_t SizeFor(char ch, char first, int count, uint32_t base)
{
    int index = ch - first;
    return (index >= 0 && index < count) ? base << index : 0;
}

} // namespace

MegaLoadTarget::MegaLoadTarget(int masterFd, const std::string& description)
    : ScriptedTarget(masterFd), m_description(description)
{
    // Pads a short description and cuts a long one, so the indexing below stays in range. '?' lies
    // outside the accepted letters and gives a size of 0.
    m_description.resize(4, '?');
    // With the default "BmcS", 'm' is one step past 'l' and gives 16384 bytes of flash, 'c' gives
    // 1024 bytes of boot area, and 'S' gives shift 7, a 128-byte page.
    m_flashSize = SizeFor(m_description[1], 'l', 5, 8192);
    uint32_t bootSize = SizeFor(m_description[2], 'a', 6, 256);
    // Avoids unsigned wrap-around when the boot area is as large as the flash; an application size
    // of 0 makes every page number bad.
    m_appSize = m_flashSize > bootSize ? m_flashSize - bootSize : 0;
    int shiftIndex = m_description[3] - 'Q';
    m_pageShift = (shiftIndex >= 0 && shiftIndex < 5) ? 5 + shiftIndex : 0;
    m_pageSize = m_pageShift ? 1u << m_pageShift : 0;
    m_flash.assign(m_flashSize, 0xFF);
    // Comes last, so that the sizes and the flash are in place before bytes are handled.
    start();
}

MegaLoadTarget::~MegaLoadTarget()
{
    // Stops while this class's members and its received() still exist; in the base destructor they
    // would already be gone.
    stop();
}

void MegaLoadTarget::prompt()
{
    send(Bytes{Prompt});
}

void MegaLoadTarget::send(const Bytes& bytes)
{
    // Held for the whole text, so that an answer to the host cannot land in the middle of it.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint8_t byte : bytes)
    {
        writeByte(byte);
    }
}

void MegaLoadTarget::refuseNextPages(unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseNext = count;
}

void MegaLoadTarget::refusePage(uint16_t pageNumber, unsigned times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusePage[pageNumber] = times;
}

void MegaLoadTarget::answerPageWith(uint16_t pageNumber, uint8_t answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerPage[pageNumber] = answer;
}

void MegaLoadTarget::silenceFromPage(unsigned arrival)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silentFromPage = arrival;
}

Bytes MegaLoadTarget::flash(uint32_t address, size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An address at or past the end gives an empty result, and a range that runs over the end is
    // shortened: 16 bytes asked for 8 below the end give 8.
    if (address >= m_flash.size())
    {
        return Bytes();
    }
    size_t end = std::min(m_flash.size(), address + count);
    return Bytes(m_flash.begin() + address, m_flash.begin() + end);
}

Bytes MegaLoadTarget::wire()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wire;
}

unsigned MegaLoadTarget::pagesReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pagesReceived;
}

unsigned MegaLoadTarget::pagesWritten()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pagesWritten;
}

unsigned MegaLoadTarget::badPageNumbers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badPageNumbers;
}

unsigned MegaLoadTarget::badCheckBytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badCheckBytes;
}

bool MegaLoadTarget::executed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_step == Step::Executed;
}

MegaLoadTarget::Clock::time_point MegaLoadTarget::confirmTime()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_confirmTime;
}

MegaLoadTarget::Clock::time_point MegaLoadTarget::firstPageByteTime()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstPageByteTime;
}

bool MegaLoadTarget::waitForExecute(Millis timeout)
{
    return waitUntil(timeout, [this] { return m_step == Step::Executed; });
}

bool MegaLoadTarget::waitForWireBytes(size_t count, Millis timeout)
{
    return waitUntil(timeout, [this, count] { return m_wire.size() >= count; });
}

// Each byte is recorded and answered with the lock held, as the test's send() writes with it.
void MegaLoadTarget::received(const uint8_t* bytes, size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < count; ++i)
    {
        receive(bytes[i]);
    }
    changed();
}

void MegaLoadTarget::receive(uint8_t byte)
{
    m_wire.push_back(byte);
    switch (m_step)
    {
    case Step::AwaitPromptAnswer:
        if (byte == PromptAnswer)
        {
            describeDevice();
            m_step = Step::PageNumberHigh;
        }
        break;
    case Step::PageNumberHigh:
        if (!m_pageByteSeen)
        {
            m_pageByteSeen = true;
            m_firstPageByteTime = Clock::now();
        }
        m_pageNumber = static_cast<uint16_t>(byte << 8);
        m_step = Step::PageNumberLow;
        break;
    case Step::PageNumberLow:
        // m_pageNumber holds only the shifted high byte here, so the execute code is 0xFF00
        // followed by 0xFF. It is recognised before any page data is expected.
        if (m_pageNumber == (ExecByte << 8) && byte == ExecByte)
        {
            m_step = Step::Executed;
            break;
        }
        m_pageNumber = static_cast<uint16_t>(m_pageNumber | byte);
        m_page.clear();
        m_step = m_pageSize ? Step::PageData : Step::CheckByte;
        // A page size of 0 must skip the data step, because the size comparison there comes after
        // a byte is added and would never match.
        break;
    case Step::PageData:
        m_page.push_back(byte);
        if (m_page.size() == m_pageSize)
        {
            m_step = Step::CheckByte;
        }
        break;
    case Step::CheckByte:
        finishPage(byte);
        m_step = Step::PageNumberHigh;
        break;
    // Later bytes are still recorded in m_wire but get no answer.
    case Step::Executed:
        break;
    }
}

void MegaLoadTarget::describeDevice()
{
    for (char ch : m_description)
    {
        writeByte(static_cast<uint8_t>(ch));
    }
    writeByte(Confirm);
    m_confirmTime = Clock::now();
}

void MegaLoadTarget::finishPage(uint8_t checkByte)
{
    ++m_pagesReceived;
    // The arrival is counted first, repeats included: silenceFromPage(3) lets two pages be
    // answered, and from the third on they are neither checked nor stored.
    if (m_silentFromPage != 0 && m_pagesReceived >= m_silentFromPage)
    {
        return;
    }
    // The check byte is the 8-bit sum of the data alone, with carries dropped: 0xF0 and 0x20 give
    // 0x10.
    uint8_t sum = 0;
    for (uint8_t byte : m_page)
    {
        sum = static_cast<uint8_t>(sum + byte);
    }
    // With the default device, page 119 starts at 119 << 7 = 15232, below the application size of
    // 15360; page 120 starts exactly there and is bad.
    uint32_t address = static_cast<uint32_t>(m_pageNumber) << m_pageShift;
    bool numberIsGood = address < m_appSize;
    bool checkIsGood = sum == checkByte;
    m_badPageNumbers += numberIsGood ? 0 : 1;
    m_badCheckBytes += checkIsGood ? 0 : 1;

    uint8_t answer = answerFor(m_pageNumber, numberIsGood && checkIsGood);
    // Storing follows the answer, not the check: a scripted '!' stores a page even if its check
    // byte is wrong. The number must still be good, which keeps the copy inside the flash.
    if (answer == Confirm && numberIsGood)
    {
        std::copy(m_page.begin(), m_page.end(), m_flash.begin() + address);
        ++m_pagesWritten;
    }
    writeByte(answer);
}

uint8_t MegaLoadTarget::answerFor(uint16_t pageNumber, bool pageIsGood)
{
    // A scripted answer comes first, then the refusals of the next pages, then those of this page.
    // Only the rule that decides is used up, so the other counts stay for later arrivals.
    auto scripted = m_answerPage.find(pageNumber);
    if (scripted != m_answerPage.end())
    {
        uint8_t answer = scripted->second;
        m_answerPage.erase(scripted);
        return answer;
    }
    if (m_refuseNext > 0)
    {
        --m_refuseNext;
        return Refuse;
    }
    auto refused = m_refusePage.find(pageNumber);
    if (refused != m_refusePage.end() && refused->second > 0)
    {
        --refused->second;
        return Refuse;
    }
    return pageIsGood ? Confirm : Refuse;
}

void MegaLoadTarget::writeByte(uint8_t byte)
{
    write(&byte, 1);
}
