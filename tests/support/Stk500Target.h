// A scripted STK500 bootloader on the master side of a pseudo-terminal pair: it announces
// itself with 0x00, answers the commands of a download from an in-memory flash, and can be
// told to misbehave at a chosen point.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "FlashTarget.h"

class Stk500Target : public FlashTarget
{
  public:
    // One command as it came in, from its command byte to its closing byte.
    struct Command
    {
        uint8_t code;
        Bytes bytes;
        // It came in the same read of the line as the command before it: the host wrote the two
        // together, without waiting for the first one's answer.
        bool withPrevious = false;
    };

    static const Bytes kATMega168;

    // The flash starts erased (all 0xFF). The default is an ATMega168 with 16 KiB of flash.
    explicit Stk500Target(int masterFd, const Bytes& signature = kATMega168,
                          uint32_t flashSize = 16384);
    ~Stk500Target() override;

    // The 0x00 that a freshly reset bootloader sends.
    void announce();
    // Raw bytes, as the target's application would send them (text, packets, stray bytes).
    void send(const Bytes& bytes);

    void setVersions(uint8_t hwVer, uint8_t swMajor, uint8_t swMinor);
    // What the target sends once it has left programming mode and restarted; 0x00 by default.
    void setRestartByte(uint8_t byte);
    // The same for a restart that sends these bytes, or nothing at all (a bootloader that jumps
    // to a silent application).
    void setRestartBytes(const Bytes& bytes);

    // Misbehaviour. Commands count from 1 in the order received, GET_SYNC first.
    void replaceInSyncAt(size_t commandNumber, uint8_t byte);
    void replaceOkAt(size_t commandNumber, uint8_t byte);
    // Records what it receives but answers nothing.
    void setSilent(bool silent);
    // Answers nothing from command `commandNumber` on, as a target that stops mid-download.
    void setSilentFrom(size_t commandNumber);
    // Answers command `commandNumber` a second time, `delay` after the first answer, as a
    // bootloader does that finds a request twice in its receiver.
    void repeatAnswerAt(size_t commandNumber, Millis delay);

    // Takes `duration` to write a page before it answers, as the chip's flash does (4 ms), and
    // counts what the host sent meanwhile: on an NRWW bootloader those bytes meet a halted CPU.
    void setPageWriteTime(Millis duration);
    size_t bytesDuringPageWrites();
    // Takes `duration` over each page read before it answers: a slow line, or a slow chip.
    void setPageReadTime(Millis duration);

    // Puts bytes into the flash, as another program's download would.
    void setFlash(uint32_t address, const Bytes& bytes);
    std::vector<Command> commands();
    size_t commandCount();
    // Bytes that did not start a known command (keys typed during a download, for example).
    Bytes strayBytes();
    // Those of them that came between the first command and the leave command's answer: on a
    // stock bootloader any of them ends the download.
    Bytes strayBytesDuringDownload();
    bool inProgrammingMode();

    bool waitForCommands(size_t count, Millis timeout);
    // Waits until the restart byte that follows LEAVE_PROGMODE has gone out.
    bool waitForRestart(Millis timeout);

  private:
    void received(const uint8_t* bytes, size_t count) override;
    void tick() override;
    Millis nextTickIn() override;
    void receive(uint8_t byte);
    size_t expectedLength() const;
    void execute(const Command& command);
    Bytes responseData(const Command& command);
    void writePage(const Bytes& bytes);
    void writePageTakingItsTime();
    Bytes readPage(const Bytes& bytes);
    void answer(size_t commandNumber, const Bytes& data);

    Bytes m_signature;
    uint8_t m_hwVer = 0x02;
    uint8_t m_swMajor = 0x04;
    uint8_t m_swMinor = 0x05;
    Bytes m_restartBytes = {0x00};

    Bytes m_stray;
    Bytes m_strayDuring;
    size_t m_repeatAt = 0; // 0: never
    Millis m_repeatDelay{0};
    std::chrono::steady_clock::time_point m_repeatDue;
    bool m_repeatPending = false;
    Bytes m_pending;
    // The read of the line that the pending command's first byte came in, and the one the last
    // complete command did.
    unsigned m_block = 0;
    unsigned m_pendingBlock = 0;
    unsigned m_lastCommandBlock = 0;
    // Bytes of the block being taken that follow the byte in hand.
    size_t m_blockLeft = 0;
    Millis m_pageWriteTime{0};
    Millis m_pageReadTime{0};
    size_t m_bytesDuringPageWrites = 0;
    std::vector<Command> m_commands;
    uint32_t m_wordAddress = 0;
    bool m_progMode = false;
    bool m_restarted = false;
    bool m_silent = false;
    size_t m_silentFrom = 0; // 0: never
    std::map<size_t, uint8_t> m_inSyncReplacements;
    std::map<size_t, uint8_t> m_okReplacements;
};
