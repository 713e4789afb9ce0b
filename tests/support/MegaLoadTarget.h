// A scripted MegaLoad 2.3 bootloader on the master side of a pseudo-terminal pair: it describes
// a device, takes pages into an in-memory flash and answers them as it is told to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ScriptedTarget.h"

class MegaLoadTarget : public ScriptedTarget
{
  public:
    using Clock = std::chrono::steady_clock;

    // `description` is the four characters the target describes itself with: device, flash
    // size, boot size, page size (an ATMega16 with 128-byte pages by default).
    explicit MegaLoadTarget(int masterFd, const std::string& description = "BmcS");
    ~MegaLoadTarget() override;

    // Sends the '>' prompt; any other bytes (text before the prompt) go out as they are.
    void prompt();
    void send(const Bytes& bytes);

    // Answers the next `count` pages with '@', good or not.
    void refuseNextPages(unsigned count);
    // Answers the first `times` arrivals of page `pageNumber` with '@'.
    void refusePage(uint16_t pageNumber, unsigned times);
    // Answers the first arrival of page `pageNumber` with `answer` instead of '!' or '@'.
    void answerPageWith(uint16_t pageNumber, uint8_t answer);
    // From the `arrival`th page received on (counting from 1) takes pages but answers nothing.
    void silenceFromPage(unsigned arrival);

    uint32_t flashSize() const { return m_flashSize; }
    uint32_t pageSize() const { return m_pageSize; }
    // The flash as it stands, from `address` on; bytes never written are 0xFF.
    Bytes flash(uint32_t address, size_t count);

    // Every byte the host sent, in order.
    Bytes wire();
    unsigned pagesReceived();
    unsigned pagesWritten();
    // Pages whose number lies outside the application area, or whose check byte was wrong.
    unsigned badPageNumbers();
    unsigned badCheckBytes();
    bool executed();
    // Time the confirming '!' went out, and the time the first page byte came in.
    Clock::time_point confirmTime();
    Clock::time_point firstPageByteTime();

    // Waits with a deadline for the target to see the execute code, or `count` wire bytes.
    bool waitForExecute(Millis timeout);
    bool waitForWireBytes(size_t count, Millis timeout);

  private:
    enum class Step
    {
        AwaitPromptAnswer,
        PageNumberHigh,
        PageNumberLow,
        PageData,
        CheckByte,
        Executed,
    };

    void received(const uint8_t* bytes, size_t count) override;
    void receive(uint8_t byte);
    void describeDevice();
    void finishPage(uint8_t checkByte);
    uint8_t answerFor(uint16_t pageNumber, bool pageIsGood);
    void writeByte(uint8_t byte);

    std::string m_description;
    uint32_t m_flashSize = 0;
    uint32_t m_appSize = 0;
    uint32_t m_pageShift = 0;
    uint32_t m_pageSize = 0;

    Step m_step = Step::AwaitPromptAnswer;
    Bytes m_flash;
    Bytes m_wire;
    Bytes m_page;
    uint16_t m_pageNumber = 0;
    unsigned m_refuseNext = 0;
    std::map<uint16_t, unsigned> m_refusePage;
    std::map<uint16_t, uint8_t> m_answerPage;
    unsigned m_silentFromPage = 0; // 0: never
    unsigned m_pagesReceived = 0;
    unsigned m_pagesWritten = 0;
    unsigned m_badPageNumbers = 0;
    unsigned m_badCheckBytes = 0;
    bool m_pageByteSeen = false;
    Clock::time_point m_confirmTime;
    Clock::time_point m_firstPageByteTime;
};
