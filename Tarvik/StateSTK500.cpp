// The STK500 download engine, fed one received byte at a time by the reader thread. It waits for
// the bootloader's 0x00 (or, with --reset, asks for it), identifies the device by its signature,
// moves the pages the page layer asks for, and leaves programming mode.

#include "StateSTK500.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "AskedStart.h"
#include "Bootloaders.h"
#include "Clock.h"
#include "DeviceTable.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "BoardContext.h"
#include "BoardLog.h"
#include "Options.h"
#include "PageTransfer.h"
#include "Terminal.h"
#include "stk500-command.h"

namespace
{

enum
{
    PACKET_DATA_SIZE = 512
};

// A bootloader that announces itself may take this long after the leave command, under --exit
// or --watch, before its start counts without the announcement.
const uint32_t kRestartGraceMs = 500;
// Reads of this many bytes on the stock-board line (optiboot and ATmegaBOOT both answer them).
const uint32_t kLargeReadBytes = 256;
// EEPROM writes of this many bytes: ATmegaBOOT's buffer holds 256, and optiboot's watchdog
// (1 s, reset only as it reads a byte) must outlast the 3.4 ms each byte takes.
const uint32_t kEepromWriteBytes = 128;
// What is read of the flash to find a bootloader's start.
const uint32_t kStartBytes = 4;

// The bootloader that answered, known by its version parameters (optiboot, ATmegaBOOT) and where
// builds of one version differ by their size, by the size found; and the top of the flash it
// takes on this chip.
void IdentifyBootloader(const BootloaderAnswer& answer, const DeviceMap& row, Target* target)
{
    target->Recognise(RecogniseBootloader(ProtocolId::Stk500, answer), row);
    target->version.major = answer.softwareMajor;
    target->version.minor = answer.softwareMinor;
}

// An AVR signature's middle byte tells its flash size: 0x9N has 2^N KiB. From 0x98 on (256
// KiB) the flash reaches past the 128 KiB that the 16-bit word address of a load address can
// name, so such a chip, known or not, cannot be downloaded this way at all.
bool ReachesPastWordAddresses(const uint8_t* signature)
{
    return signature[0] == 0x1E && signature[1] >= 0x98 && signature[1] <= 0x9B;
}

void ReportPastWordAddresses(BoardLog& log, const uint8_t* signature)
{
    log.Error("Device signature %02x %02x %02x: a chip with %u KiB of flash. Its flash "
              "reaches past the 128 KiB that the 16-bit word address of this protocol can "
              "name, so it cannot be downloaded with it; its bootloader is reached with "
              "--stk500v2\n",
              signature[0], signature[1], signature[2], 1u << (signature[1] - 0x90));
}

// Runs that act on the download's result (ending, or waiting for the next change) take a
// verified download whose target starts without announcing it as the success it is.
bool RunEndsOrRepeats(const Options& options)
{
    return options.exitAfterDownload || options.watchFile;
}

class Stk500 : public DownloadEngine, private PageProtocol, private SyncPeer
{
  public:
    Stk500(const EngineSetup& setup, bool asks) : m_setup(setup), m_asks(asks) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return m_asks; }
    // Also while the byte an announcing bootloader sends as it restarts may still come.
    bool HoldsLine() const override { return m_running || m_afterStart; }
    TransferCounts Counts() const override { return m_transfer.Counts(); }
    int64_t TimerLeftMs() const override;
    bool EndingByteIsTerminals() const override { return m_endingByteIsTerminals; }
    uint32_t ApplicationStartMs() const override;
    bool BootloaderAnswered() const override { return m_answered; }
    const char* SilenceAdvice() const override;

  private:
    // Sending
    void AwaitResponse(size_t dataBytes);
    void GetSync();
    void GetParam(uint8_t param);
    void GetSignature();
    void EnterProgrammingMode();
    void LeaveProgrammingMode();
    void AddLoadAddress(LineCommand& command, uint16_t loadAddr);
    void SendBlockCommand(LineCommand& command, Stk500State_t step, size_t responseBytes);

    // The page layer's steps
    bool LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass) override;
    bool WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                    uint32_t bytes) override;
    bool ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes,
                   TransferPass pass) override;
    void Leave() override;
    uint16_t LoadAddressOf(MemoryType memory, uint32_t byteAddress, TransferPass pass) const;

    // Synchronising
    void SendSyncRequest() override;
    Answer TakeSyncByte(uint8_t byte) override;
    uint32_t SyncBacklogMs() const override;
    EngineReport Asked(AskedStart::Outcome outcome);
    EngineReport ContinueAfterSync();

    // Responses
    void ProcessPacket(const uint8_t* packetData, size_t packetSize);
    void HandleVersion(const uint8_t* packetData);
    void HandleSignature(const uint8_t* packetData);
    BootloaderAnswer Answer() const;
    bool SizeMatters(const DeviceMap& row) const;
    void ReadBootloaderStart();
    void SendStartRead();
    void HandleBootloaderStart(const uint8_t* packetData);
    void PlanAndEnter();
    bool PlanFor(const DeviceMap& row);
    void StepDone(const uint8_t* packetData);
    void HandleLeftProgramming();
    void TargetStarted();
    void ProcessChar(uint8_t byte);
    void WaitForBootloader(uint8_t byte);
    void ExpectInSync(uint8_t byte);
    void CollectData(uint8_t byte);
    void ExpectOk(uint8_t byte);
    void FramingError(const char* where, uint8_t byte);

    // How it ends
    void EndDownload(EngineReport report);
    void StopBeforeProgramming();
    void LogSwitchingToLogging();
    EngineReport TakeReport();

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    bool m_asks;
    AskedStart m_asked{*this};
    PageTransfer m_transfer{*this, m_log};

    Stk500State_t m_state = eIDLE;
    PacketState_t m_packetState = ePacketLogging;
    size_t m_packetSizeExpected = 0;
    size_t m_packetSize = 0;
    uint8_t m_packetData[PACKET_DATA_SIZE];
    uint8_t m_hwVer = 0;
    uint8_t m_swMajor = 0;
    uint8_t m_swMinor = 0;
    uint8_t m_signature[3] = {};
    const DeviceMap* m_chip = nullptr;
    // Where the bootloader's size is told from its start: the sizes to look at, the one at
    // hand, and the size found (0: none, or not looked for).
    std::vector<uint32_t> m_sizes;
    size_t m_sizeAt = 0;
    uint32_t m_foundBytes = 0;
    // The bootloader takes an EEPROM address as a word address, which it doubles.
    bool m_eepromWriteHalved = true;
    bool m_eepromReadHalved = true;

    // The engine reads the line (else the terminal has it); the bootloader was asked, and the
    // asking has settled; the sync answer's INSYNC has come.
    bool m_running = false;
    bool m_activeSync = false;
    // The bootloader asked for has answered the first command after the synchronisation: an
    // application whose bytes looked like the answers to it would not.
    bool m_answered = false;
    bool m_sawInSync = false;
    // After the start, the one byte an announcing bootloader sends as it restarts.
    bool m_afterStart = false;

    // On the stock-board line a load address waits to go out with the block command after it,
    // whose answer then follows the load address's.
    LineCommand m_pending{m_board.line};
    bool m_pendingLoad = false;
    Stk500State_t m_nextState = eIDLE;
    size_t m_nextResponseBytes = 0;
    bool m_nextAwaited = false;

    EngineReport m_report = EngineReport::Continue;
    bool m_ended = false;
    bool m_endingByteIsTerminals = false;
    Deadline m_restartGrace;
};

//---------------------------------------------------------------------------------------------
// Command senders. Each command is gathered into one write.

void Stk500::AwaitResponse(size_t dataBytes)
{
    m_packetState = WaitingForINSYNC;
    m_packetSizeExpected = dataBytes;
}

void Stk500::GetSync()
{
    static const uint8_t cmd[] = {Cmnd_STK_GET_SYNC, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

void Stk500::GetParam(uint8_t param)
{
    if (gDebug)
    {
        m_log.Print("GetParam( 0x%02x )\n", param);
    }
    const uint8_t cmd[] = {Cmnd_STK_GET_PARAMETER, param, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof(cmd));
    AwaitResponse(1);
}

void Stk500::GetSignature()
{
    if (gDebug)
    {
        m_log.Print("GetSignature\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_READ_SIGN, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof(cmd));
    AwaitResponse(sizeof(m_signature));
}

void Stk500::EnterProgrammingMode()
{
    if (gDebug)
    {
        m_log.Print("EnterProgrammingMode\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_ENTER_PROGMODE, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

void Stk500::LeaveProgrammingMode()
{
    if (gDebug)
    {
        m_log.Print("LeaveProgrammingMode\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_LEAVE_PROGMODE, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

// loadAddr is a word address, sent low byte first.
void Stk500::AddLoadAddress(LineCommand& command, uint16_t loadAddr)
{
    if (gDebug)
    {
        m_log.Print("SetLoadAddress: 0x%04x\n", loadAddr);
    }
    const uint8_t cmd[] = {Cmnd_STK_LOAD_ADDRESS, static_cast<uint8_t>(loadAddr & 0xFF),
                           static_cast<uint8_t>(loadAddr >> 8), Sync_CRC_EOP};
    command.Data(cmd, sizeof(cmd));
}

//---------------------------------------------------------------------------------------------
// The page layer's steps
//
// On the stock-board line (the bootloader was asked) a load address goes out in one write with
// the page command after it, so that each page costs one round trip: the bootloader reads the
// load address and sends its two-byte answer before the page command's bytes can fill its
// receiver, and nothing is sent while a page is being written, since the next pair waits for
// both answers of this one. Elsewhere every command waits for its own answer.

// A word address for the flash; for the EEPROM the word address the bootloader doubles, or the
// byte address where it takes that.
uint16_t Stk500::LoadAddressOf(MemoryType memory, uint32_t byteAddress, TransferPass pass) const
{
    bool read = pass != TransferPass::Write;
    bool halved = memory == MemoryType::Flash || (read ? m_eepromReadHalved : m_eepromWriteHalved);
    // Within the 128 KiB the identification allows, 16 bits of word address cover it exactly.
    return static_cast<uint16_t>(halved ? byteAddress >> 1 : byteAddress);
}

bool Stk500::LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass)
{
    switch (pass)
    {
    case TransferPass::Compare:
        m_state = LOAD_COMPARE_ADDR_RSP;
        break;
    case TransferPass::Write:
        m_state = LOAD_WRITE_ADDR_RSP;
        break;
    case TransferPass::Verify:
        m_state = LOAD_READ_ADDR_RSP;
        break;
    case TransferPass::Backup:
        m_state = LOAD_BACKUP_ADDR_RSP;
        break;
    }
    AddLoadAddress(m_pending, LoadAddressOf(memory, byteAddress, pass));
    if (m_activeSync)
    {
        m_pendingLoad = true;
        return true;
    }
    m_pending.Send();
    AwaitResponse(0);
    return false;
}

// The block command goes out, after the load address that waits for it; its answer is awaited
// after the load address's.
void Stk500::SendBlockCommand(LineCommand& command, Stk500State_t step, size_t responseBytes)
{
    command.Send();
    if (m_pendingLoad)
    {
        m_pendingLoad = false;
        m_nextState = step;
        m_nextResponseBytes = responseBytes;
        m_nextAwaited = true;
        AwaitResponse(0);
        return;
    }
    m_state = step;
    AwaitResponse(responseBytes);
}

// The whole command in one write, traced in its three parts.
bool Stk500::WriteBlock(MemoryType memory, uint32_t, const uint8_t* data, uint32_t bytes)
{
    bool eeprom = memory == MemoryType::Eeprom;
    if (gDebug)
    {
        m_log.Print("ProgramPage: %d bytes%s\n", static_cast<int>(bytes),
                    eeprom ? " of EEPROM" : "");
    }
    const uint8_t head[] = {Cmnd_STK_PROG_PAGE, static_cast<uint8_t>((bytes >> 8) & 0xFF),
                            static_cast<uint8_t>(bytes & 0xFF),
                            static_cast<uint8_t>(eeprom ? STK_MEMTYPE_EEPROM : STK_MEMTYPE_FLASH)};
    m_pending.Data(head, sizeof(head));
    m_pending.Data(data, bytes);
    m_pending.Byte(Sync_CRC_EOP);
    SendBlockCommand(m_pending, WRITE_PAGE_RSP, 0);
    return false;
}

bool Stk500::ReadBlock(MemoryType memory, uint32_t, uint32_t bytes, TransferPass pass)
{
    bool eeprom = memory == MemoryType::Eeprom;
    if (gDebug)
    {
        m_log.Print("ReadPage: %d bytes%s\n", static_cast<int>(bytes), eeprom ? " of EEPROM" : "");
    }
    const uint8_t cmd[] = {Cmnd_STK_READ_PAGE, static_cast<uint8_t>((bytes >> 8) & 0xFF),
                           static_cast<uint8_t>(bytes & 0xFF),
                           static_cast<uint8_t>(eeprom ? STK_MEMTYPE_EEPROM : STK_MEMTYPE_FLASH),
                           Sync_CRC_EOP};
    m_pending.Data(cmd, sizeof(cmd));
    Stk500State_t step = pass == TransferPass::Compare  ? COMPARE_PAGE_RSP
                         : pass == TransferPass::Backup ? BACKUP_READ_RSP
                                                        : VERIFY_PAGE_RSP;
    SendBlockCommand(m_pending, step, bytes);
    return false;
}

void Stk500::Leave()
{
    LeaveProgrammingMode();
    m_state = LEAVE_PGM_MODE_RSP;
}

//---------------------------------------------------------------------------------------------
// How the download ends

void Stk500::EndDownload(EngineReport report)
{
    if (!m_ended)
    {
        m_ended = true;
        m_report = report;
        if (report != EngineReport::Succeeded)
        {
            m_transfer.Abandoned();
        }
    }
    m_restartGrace.Cancel();
}

// A run that is about to end by its result needs only the first reason.
void Stk500::LogSwitchingToLogging()
{
    if (!m_board.options.exitAfterDownload)
    {
        m_log.Error("Switching to logging mode\n");
    }
}

// Ends the engine before programming mode is entered: ExpectOk sees the step and hands the line
// to the terminal.
void Stk500::StopBeforeProgramming()
{
    LogSwitchingToLogging();
    m_state = FINISHED;
    EndDownload(EngineReport::Failed);
}

void Stk500::TargetStarted()
{
    m_log.Print("Starting...\n\n");
    m_state = FINISHED;
    EndDownload(m_transfer.Finish() ? EngineReport::Succeeded : EngineReport::Failed);
}

EngineReport Stk500::TakeReport()
{
    EngineReport report = m_report;
    m_report = EngineReport::Continue;
    return report;
}

//---------------------------------------------------------------------------------------------
// Response handling

BootloaderAnswer Stk500::Answer() const
{
    BootloaderAnswer answer;
    answer.hardwareVersion = m_hwVer;
    answer.softwareMajor = m_swMajor;
    answer.softwareMinor = m_swMinor;
    answer.bytes = m_foundBytes;
    return answer;
}

bool Stk500::PlanFor(const DeviceMap& row)
{
    Target target = Target::Of(row);
    IdentifyBootloader(Answer(), row, &target);
    const BootloaderRow* bootloader = target.bootloaderRow;
    // One not known here is given word addresses, as every STK500 bootloader known takes them.
    m_eepromWriteHalved = bootloader == nullptr || bootloader->abilities.eepromWriteDoubles;
    m_eepromReadHalved = bootloader == nullptr || bootloader->abilities.eepromReadDoubles;
    TransferJob job = TransferJobOfTheRun(m_board);
    // The plain announcing run writes a page's holes as 0xFF, as it always has, and reads a page
    // at a time; every other run keeps the chip's bytes there (unless it erases).
    job.keepHoles =
        job.keepHoles && (m_asks || m_board.options.scripted() || m_board.options.skipSame);
    job.wideReads = m_activeSync;
    PageTraits traits;
    traits.maxReadBytes = kLargeReadBytes;
    // The EEPROM in blocks at even addresses, which a word address reaches.
    PageTraits eeprom;
    eeprom.maxReadBytes = kLargeReadBytes;
    eeprom.maxWriteBytes = kEepromWriteBytes;
    eeprom.pageBytes = 2;
    return m_transfer.Plan(job, target, traits, &eeprom);
}

// Only where it changes what the run does is the size looked for: what the EEPROM options and
// --info say, how much a backup or an erase takes, and an image that reaches into the larger
// build's section.
bool Stk500::SizeMatters(const DeviceMap& row) const
{
    const Options& o = m_board.options;
    if (o.eepromPath != nullptr || o.readEepromPath != nullptr || o.info || o.readPath != nullptr ||
        o.erase)
    {
        return true;
    }
    return ImageEnd(m_board.image) > row.deviceInfo.flashSize - m_sizes.front();
}

// The flash where the build of the size at hand would start, in one write with its load
// address on the stock-board line.
void Stk500::ReadBootloaderStart()
{
    uint32_t address = m_chip->deviceInfo.flashSize - m_sizes[m_sizeAt];
    AddLoadAddress(m_pending, static_cast<uint16_t>(address >> 1));
    m_state = LOAD_START_ADDR_RSP;
    if (m_activeSync)
    {
        m_pendingLoad = true;
        SendStartRead();
        return;
    }
    m_pending.Send();
    AwaitResponse(0);
}

void Stk500::SendStartRead()
{
    const uint8_t cmd[] = {Cmnd_STK_READ_PAGE, 0, kStartBytes, STK_MEMTYPE_FLASH, Sync_CRC_EOP};
    m_pending.Data(cmd, sizeof(cmd));
    SendBlockCommand(m_pending, START_READ_RSP, kStartBytes);
}

void Stk500::HandleBootloaderStart(const uint8_t* packetData)
{
    if (IsOptibootStart(packetData))
    {
        m_foundBytes = m_sizes[m_sizeAt];
        if (gVerbose)
        {
            m_log.Print("The bootloader starts at 0x%05x: it takes %u bytes\n",
                        m_chip->deviceInfo.flashSize - m_foundBytes, m_foundBytes);
        }
        PlanAndEnter();
        return;
    }
    if (++m_sizeAt < m_sizes.size())
    {
        ReadBootloaderStart();
        return;
    }
    PlanAndEnter();
}

void Stk500::PlanAndEnter()
{
    if (!PlanFor(*m_chip))
    {
        StopBeforeProgramming();
        return;
    }
    EnterProgrammingMode();
    m_state = ENTER_PGM_MODE_RSP;
}

void Stk500::HandleSignature(const uint8_t* packetData)
{
    memcpy(m_signature, packetData, sizeof(m_signature));
    const DeviceMap* row = nullptr;
    if (ReachesPastWordAddresses(m_signature))
    {
        LogSignature(m_log, m_signature);
        ReportPastWordAddresses(m_log, m_signature);
    }
    else
    {
        row = IdentifyChip(m_log, m_signature);
    }
    if (row == nullptr)
    {
        StopBeforeProgramming();
        return;
    }
    m_chip = row;
    m_foundBytes = 0;
    m_sizeAt = 0;
    m_sizes = SizesToTellApart(ProtocolId::Stk500, Answer(), *row);
    if (!m_sizes.empty() && SizeMatters(*row))
    {
        ReadBootloaderStart();
        return;
    }
    PlanAndEnter();
}

// A bootloader that announces itself does so again when the target restarts, and that 0x00 is
// the sign that it did. One that does not (the actively synchronised kind) starts the
// application once it has answered, so the answer is all there is to wait for.
void Stk500::HandleLeftProgramming()
{
    if (m_activeSync)
    {
        TargetStarted();
        return;
    }
    m_state = RESTART;
    // A run that ends by its result cannot wait for ever for an announcement that a bootloader
    // starting the application by a jump never makes: the verified download is what counts, and
    // the target's first byte or a moment's quiet says it has started.
    if (RunEndsOrRepeats(m_board.options))
    {
        m_restartGrace.Arm(kRestartGraceMs);
    }
}

// After the synchronisation come the three version parameters, one at a time: each step keeps
// the answer to the one before and asks for the next; the last one asks for the signature.
struct VersionStep
{
    Stk500State_t state;     // the step whose answer is in
    uint8_t* value;          // where that answer goes (none for the synchronisation)
    const char* traceFormat; // its verbose line
    uint8_t nextParam;       // the parameter to ask for next; 0: the signature
    Stk500State_t next;
};

void Stk500::HandleVersion(const uint8_t* packetData)
{
    if (m_activeSync && !m_answered && m_state == GET_PARAM_HW_VER_RSP)
    {
        m_answered = true;
        // What a search held back until now was the application's, at the right rate.
        m_board.terminal.Release();
        m_log.Print("Bootloader detected\n");
    }
    const VersionStep chain[] = {
        {SYNCING_RSP, nullptr, nullptr, Parm_STK_HW_VER, GET_PARAM_HW_VER_RSP},
        {GET_PARAM_HW_VER_RSP, &m_hwVer, "HW Ver: 0x%02x\n", Parm_STK_SW_MAJOR,
         GET_PARAM_SW_MAJOR_RSP},
        {GET_PARAM_SW_MAJOR_RSP, &m_swMajor, "SW Major: 0x%02x\n", Parm_STK_SW_MINOR,
         GET_PARAM_SW_MINOR_RSP},
        {GET_PARAM_SW_MINOR_RSP, &m_swMinor, "SW Minor: 0x%02x\n", 0, GET_SIGNATURE_RSP},
    };
    for (const VersionStep& step : chain)
    {
        if (step.state != m_state)
        {
            continue;
        }
        if (step.value != nullptr)
        {
            *step.value = packetData[0];
            if (gVerbose)
            {
                m_log.Print(step.traceFormat, *step.value);
            }
        }
        if (step.nextParam != 0)
        {
            GetParam(step.nextParam);
        }
        else
        {
            GetSignature();
        }
        m_state = step.next;
        return;
    }
}

// A step of the page layer has been answered: a load address whose block follows in the same
// write awaits that block's answer next; anything else goes back to the layer.
void Stk500::StepDone(const uint8_t* packetData)
{
    if (m_nextAwaited)
    {
        m_nextAwaited = false;
        m_state = m_nextState;
        AwaitResponse(m_nextResponseBytes);
        return;
    }
    if (!m_transfer.StepDone(packetData))
    {
        // A page read back different: the line at its error said so.
        m_state = LOGGING;
        EndDownload(EngineReport::Failed);
    }
}

void Stk500::ProcessPacket(const uint8_t* packetData, size_t packetSize)
{
    if (gDebug)
    {
        m_log.Print("ProcessPacket: packetSize:%d gState:%d\n", static_cast<int>(packetSize),
                    static_cast<int>(m_state));
    }
    switch (m_state)
    {
    case SYNCING_RSP:
    case GET_PARAM_HW_VER_RSP:
    case GET_PARAM_SW_MAJOR_RSP:
    case GET_PARAM_SW_MINOR_RSP:
        HandleVersion(packetData);
        break;
    case GET_SIGNATURE_RSP:
        HandleSignature(packetData);
        break;
    case ENTER_PGM_MODE_RSP:
        m_transfer.Start();
        break;
    case LOAD_WRITE_ADDR_RSP:
    case WRITE_PAGE_RSP:
    case LOAD_READ_ADDR_RSP:
    case VERIFY_PAGE_RSP:
    case LOAD_COMPARE_ADDR_RSP:
    case COMPARE_PAGE_RSP:
    case LOAD_BACKUP_ADDR_RSP:
    case BACKUP_READ_RSP:
        StepDone(packetData);
        break;
    case LEAVE_PGM_MODE_RSP:
        HandleLeftProgramming();
        break;
    case LOAD_START_ADDR_RSP:
        if (m_nextAwaited)
        {
            m_nextAwaited = false;
            m_state = m_nextState;
            AwaitResponse(m_nextResponseBytes);
        }
        else
        {
            SendStartRead();
        }
        break;
    case START_READ_RSP:
        HandleBootloaderStart(packetData);
        break;
    case eIDLE:
    case LOGGING:
    case RESTART:
    case FINISHED:
        break;
    }
}

//---------------------------------------------------------------------------------------------
// Response framing

void Stk500::FramingError(const char* where, uint8_t byte)
{
    // After a failed verify the result is out already; this byte only ends the engine's hold on
    // the line.
    bool resultKnown = m_ended;
    // In a search, what settled but then did not answer its first command was no bootloader: the
    // search goes on without a word of it.
    bool lookAlike = m_activeSync && !m_answered && !m_setup.window.reportSilence;
    if (!lookAlike)
    {
        m_log.Error("%s: unexpected character received: 0x%02x\n", where, byte);
        LogSwitchingToLogging();
    }
    EndDownload(EngineReport::Failed);
    if (resultKnown)
    {
        m_report = EngineReport::Terminal;
    }
    m_running = false;
}

void Stk500::WaitForBootloader(uint8_t byte)
{
    if (byte != 0)
    {
        // Until the bootloader announces itself the line is a terminal.
        m_board.terminal.StateLog(static_cast<char>(byte));
        return;
    }
    // What a search held back until now was the application's, at the right rate.
    m_board.terminal.Release();
    m_log.Print("Bootloader detected\n");
    GetSync();
    m_state = SYNCING_RSP;
}

void Stk500::ExpectInSync(uint8_t byte)
{
    if (byte == Resp_STK_INSYNC)
    {
        m_packetSize = 0;
        m_packetState = m_packetSizeExpected > 0 ? CollectingPacketData : WaitingForOK;
        return;
    }
    if (m_state == RESTART && (byte == 0x00 || RunEndsOrRepeats(m_board.options)))
    {
        // With --exit or --watch, any byte after the leave command means the target has started:
        // a bootloader that jumps to the application sends no 0x00, and this is its first output.
        TargetStarted();
        m_endingByteIsTerminals = byte != 0x00;
        m_running = false;
        return;
    }
    FramingError("InSync", byte);
}

void Stk500::CollectData(uint8_t byte)
{
    if (m_packetSize < m_packetSizeExpected && m_packetSize < sizeof(m_packetData))
    {
        m_packetData[m_packetSize++] = byte;
    }
    if (m_packetSize >= m_packetSizeExpected)
    {
        m_packetState = WaitingForOK;
    }
}

void Stk500::ExpectOk(uint8_t byte)
{
    if (byte != Resp_STK_OK)
    {
        FramingError("WaitingForOK", byte);
        return;
    }
    ProcessPacket(m_packetData, m_packetSize);
    m_packetState = WaitingForINSYNC;
    if (m_state == FINISHED)
    {
        m_running = false;
        // An announcing bootloader that was asked still sends its 0x00 as the target restarts.
        m_afterStart = m_activeSync;
    }
}

void Stk500::ProcessChar(uint8_t byte)
{
    switch (m_packetState)
    {
    case ePacketLogging:
        WaitForBootloader(byte);
        return;
    case WaitingForINSYNC:
        ExpectInSync(byte);
        return;
    case CollectingPacketData:
        CollectData(byte);
        return;
    case WaitingForOK:
        ExpectOk(byte);
        return;
    }
}

//---------------------------------------------------------------------------------------------
// Synchronising with a bootloader that must be asked

void Stk500::SendSyncRequest()
{
    static const uint8_t cmd[] = {Cmnd_STK_GET_SYNC, Sync_CRC_EOP};
    m_board.line.SendData(cmd, sizeof cmd);
    m_sawInSync = false;
}

SyncPeer::Answer Stk500::TakeSyncByte(uint8_t byte)
{
    if (m_sawInSync)
    {
        m_sawInSync = false;
        if (byte == Resp_STK_OK)
        {
            return Answer::Current;
        }
        m_board.terminal.StateLog(static_cast<char>(Resp_STK_INSYNC));
    }
    if (byte == Resp_STK_INSYNC)
    {
        m_sawInSync = true;
        return Answer::Partial;
    }
    if (byte != 0x00)
    {
        // Until the bootloader answers, the line still carries what the application sends; an
        // announcing bootloader's 0x00 is not shown.
        m_board.terminal.StateLog(static_cast<char>(byte));
    }
    return Answer::None;
}

uint32_t Stk500::SyncBacklogMs() const
{
    return m_board.line.TimeMs(2 * 4);
}

EngineReport Stk500::ContinueAfterSync()
{
    m_activeSync = true;
    m_state = SYNCING_RSP;
    m_packetSize = 0;
    ProcessPacket(m_packetData, 0);
    return TakeReport();
}

EngineReport Stk500::Asked(AskedStart::Outcome outcome)
{
    switch (outcome)
    {
    case AskedStart::Outcome::Asking:
        return EngineReport::Continue;
    case AskedStart::Outcome::Settled:
        return ContinueAfterSync();
    case AskedStart::Outcome::NeverQuiet:
        if (m_setup.window.reportSilence)
        {
            m_log.Error("The line did not fall quiet after the answer to the synchronisation "
                        "request within %.1f s: taken for no bootloader. Check that nothing else "
                        "sends on the port and that the rate is right\n",
                        m_asked.WindowMs() / 1000.0);
        }
        break;
    case AskedStart::Outcome::Silent:
        if (m_setup.window.reportSilence)
        {
            m_log.Error("No bootloader answered the synchronisation request (0x30 0x20) within "
                        "%.1f s. Check the port and the rate, and whether the board resets by "
                        "itself when the port opens; if it does not, press its reset button once "
                        "tarvik waits\n",
                        m_asked.WindowMs() / 1000.0);
        }
        break;
    }
    m_running = false;
    m_ended = true;
    return EngineReport::Failed;
}

//---------------------------------------------------------------------------------------------
// What the reader loop sees

EngineReport Stk500::Begin()
{
    if (gDebug)
    {
        m_log.Print("StartSTK500\n");
    }
    m_state = eIDLE;
    m_packetState = ePacketLogging;
    m_packetSizeExpected = 0;
    m_packetSize = 0;
    m_report = EngineReport::Continue;
    m_ended = false;
    m_answered = false;
    m_activeSync = false;
    m_afterStart = false;
    m_pendingLoad = false;
    m_nextAwaited = false;
    m_endingByteIsTerminals = false;
    m_restartGrace.Cancel();
    m_running = false;
    if (!m_board.options.HasAJob())
    {
        // No download in this run: a bootloader's announcement is only shown.
        return EngineReport::Terminal;
    }
    m_running = true;
    if (!m_asks)
    {
        return EngineReport::Continue;
    }
    m_sawInSync = false;
    return Asked(m_asked.Begin(m_setup.window, m_board.options.waitMs, m_setup.reset));
}

EngineReport Stk500::HandleByte(uint8_t byte)
{
    if (!m_running)
    {
        // The target runs the application now. A bootloader that also announces itself sends
        // its 0x00 as it restarts; that byte is not the application's.
        if (!(m_afterStart && byte == 0x00))
        {
            m_board.terminal.StateLog(static_cast<char>(byte));
        }
        m_afterStart = false;
        return TakeReport();
    }
    if (m_asked.Active())
    {
        return Asked(m_asked.HandleByte(byte));
    }
    ProcessChar(byte);
    return TakeReport();
}

EngineReport Stk500::HandleTimer()
{
    if (m_asked.Active())
    {
        return Asked(m_asked.HandleTimer());
    }
    if (m_restartGrace.Passed())
    {
        TargetStarted();
        m_running = false;
    }
    return TakeReport();
}

EnginePhase Stk500::Phase() const
{
    if (m_ended)
    {
        return EnginePhase::Ended;
    }
    if (m_asked.Active())
    {
        return m_asked.Phase();
    }
    if (!m_running)
    {
        return EnginePhase::Ended;
    }
    return m_state == eIDLE ? EnginePhase::Waiting : EnginePhase::Running;
}

int64_t Stk500::TimerLeftMs() const
{
    if (m_asked.Active())
    {
        return m_asked.TimerLeftMs();
    }
    return m_restartGrace.LeftMs();
}

uint32_t Stk500::ApplicationStartMs() const
{
    // optiboot (version 4 and up) resets through its 16 ms watchdog, then waits out the chip's
    // start-up (65 ms) and jumps to the application. ATmegaBOOT (version 1) reads on until its
    // own timeout, about 1.1 s, and so does any bootloader not known here.
    return m_swMajor >= 4 ? 250 : 1500;
}

const char* Stk500::SilenceAdvice() const
{
    return "Stock bootloaders (optiboot, ATmegaBOOT: Uno, Nano, Mega) do not announce "
           "themselves: give --reset. One that does announces itself as the board is reset: "
           "check the port, the rate and the protocol";
}

const char* Stk500::Awaiting() const
{
    if (m_asked.Active())
    {
        return "the answer to the synchronisation request";
    }
    switch (m_state)
    {
    case eIDLE:
        return "the bootloader's 0x00 announcement";
    case SYNCING_RSP:
        return "the answer to the synchronisation request";
    case GET_PARAM_HW_VER_RSP:
    case GET_PARAM_SW_MAJOR_RSP:
    case GET_PARAM_SW_MINOR_RSP:
        return "a version parameter";
    case GET_SIGNATURE_RSP:
        return "the device signature";
    case ENTER_PGM_MODE_RSP:
        return "the answer to entering programming mode";
    case LOAD_WRITE_ADDR_RSP:
    case LOAD_READ_ADDR_RSP:
    case LOAD_COMPARE_ADDR_RSP:
    case LOAD_BACKUP_ADDR_RSP:
    case LOAD_START_ADDR_RSP:
        return "the answer to a load address";
    case WRITE_PAGE_RSP:
        return "the answer to a page write";
    case VERIFY_PAGE_RSP:
    case COMPARE_PAGE_RSP:
    case BACKUP_READ_RSP:
    case START_READ_RSP:
        return "a page read back";
    case LEAVE_PGM_MODE_RSP:
        return "the answer to leaving programming mode";
    case RESTART:
        return "the target's restart (its 0x00)";
    case LOGGING:
    case FINISHED:
        break;
    }
    return "the bootloader";
}

} // namespace

std::unique_ptr<DownloadEngine> MakeStk500Engine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new Stk500(setup, setup.ask));
}
