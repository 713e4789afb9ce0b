// The STK500v2 engine. The Mega 2560's bootloader polls its receiver, which holds two bytes
// and the one being shifted in, while it works on a message and sends its answer byte by byte:
// a second message sent before the answer to the first would be cut. So one message is out at a
// time, from the sign-on to the leave command. The bootloader listens for about a second after
// a reset and then starts the application, drops a message whose checksum is wrong without a
// word, and answers every message it takes with the sequence number it carried, which is what
// tells a late answer from the one awaited.

#include "StateSTK500v2.h"

#include <bitset>
#include <cstdarg>
#include <cstring>
#include <string>

#include "AskedStart.h"
#include "Clock.h"
#include "DeviceTable.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "BoardContext.h"
#include "Bootloaders.h"
#include "BoardLog.h"
#include "Options.h"
#include "PageTransfer.h"
#include "ReadFile.h"
#include "Terminal.h"
#include "stk500v2-command.h"

namespace
{

// A message: start, sequence number, body length (two bytes), token, body, checksum.
const size_t kHeadBytes = 5;
const size_t kSeqAt = 1;
const size_t kLengthAt = 2;
const size_t kTokenAt = 4;
// The largest page of the chips in the tables, and the block a read-back asks for at least.
const uint32_t kLargestPage = 256;
const uint32_t kReadBlock = 256;
// A page write: command, byte count (two bytes), mode, delay, three instruction bytes, two
// poll values, then the page.
const size_t kProgramHeadBytes = 10;
// The longest answer: a read of kReadBlock bytes, between the command with its status and a
// closing status. Any length above it is refused before a byte of the body is stored.
const size_t kLongestAnswerBody = 3 + kReadBlock;
const size_t kLongestAnswer = kHeadBytes + kLongestAnswerBody + 1;
// The bootloader's name after the sign-on answer's command, status and name length.
const size_t kSignOnNameAt = 3;
// The sign-on and its answer ("AVRISP_2"), for the backlog that may still be on the line.
const size_t kSignOnBytes = kHeadBytes + 1 + 1;
const size_t kSignOnAnswerBytes = kHeadBytes + 3 + 8 + 1;

// Programming-mode entry and exit with avrdude's values for the ATmega2560 (timeout, stabilising
// delay, command delay, synchronisation loops, byte delay, poll value and index, and the chip's
// programming-enable instruction); the bootloader answers without looking at them.
const uint8_t kEnterProgmode[] = {CMD_ENTER_PROGMODE_ISP,
                                  200,  // timeout
                                  100,  // stabilising delay
                                  25,   // command execution delay
                                  32,   // synchronisation loops
                                  0,    // byte delay
                                  0x53, // poll value: the instruction's second byte echoed
                                  3,    // poll index
                                  ISP_PROGRAMMING_ENABLE_1,
                                  ISP_PROGRAMMING_ENABLE_2,
                                  0x00,
                                  0x00};
const uint8_t kLeaveProgmode[] = {CMD_LEAVE_PROGMODE_ISP, 1, 1};

// The EEPROM's steps, with avrdude's instruction bytes for the ATmega2560 (word mode, its write,
// no page instruction, its read, the poll values), which the bootloader does not look at.
const uint8_t kEepromMode = 0x41;
const uint8_t ISP_WRITE_EEPROM = 0xC0;
const uint8_t ISP_READ_EEPROM = 0xA0;
// EEPROM writes of this many bytes; the bootloader's message buffer holds a page of 256.
const uint32_t kEepromWriteBytes = 256;
// The Mega's bootloader reads the EEPROM without waiting for a write still under way (its own
// EEAR and EERE, where eeprom_read_byte would wait), and the chip neither reads nor takes a new
// address then: a read goes out no sooner than a byte's write time after the last write.
const uint32_t kEepromSettleMs = 5;

// The parameters of --info's version and the fuse and lock instructions (the bootloader reads
// the first two bytes of each to tell which).
const uint8_t PARAM_SW_MAJOR = 0x91;
const uint8_t PARAM_SW_MINOR = 0x92;
struct FuseRead
{
    uint8_t command;
    uint8_t instruction[4];
};
const FuseRead kFuseReads[] = {
    {CMD_READ_FUSE_ISP, {0x50, 0x00, 0x00, 0x00}}, // low
    {CMD_READ_FUSE_ISP, {0x58, 0x08, 0x00, 0x00}}, // high
    {CMD_READ_FUSE_ISP, {0x50, 0x08, 0x00, 0x00}}, // extended
    {CMD_READ_LOCK_ISP, {0x58, 0x00, 0x00, 0x00}}, // lock bits
};

// Old Mega bootloaders start their monitor when three of these arrive in a row.
const uint8_t kMonitorKey = '!';

// Above 128 KiB a word address needs more than 16 bits; avrdude then sets bit 31 of the load
// address, which tells a programmer to load the extended address byte too.
const uint32_t kExtendedAddressFlash = 128 * 1024;
const uint32_t kExtendedAddressBit = 0x80000000u;

struct CommandName
{
    uint8_t code;
    const char* name;
    const char* awaiting;
};

const CommandName kCommandNames[] = {
    {CMD_SIGN_ON, "CMD_SIGN_ON", "the answer to CMD_SIGN_ON"},
    {CMD_READ_SIGNATURE_ISP, "CMD_READ_SIGNATURE_ISP", "the answer to CMD_READ_SIGNATURE_ISP"},
    {CMD_ENTER_PROGMODE_ISP, "CMD_ENTER_PROGMODE_ISP", "the answer to CMD_ENTER_PROGMODE_ISP"},
    {CMD_LOAD_ADDRESS, "CMD_LOAD_ADDRESS", "the answer to CMD_LOAD_ADDRESS"},
    {CMD_PROGRAM_FLASH_ISP, "CMD_PROGRAM_FLASH_ISP", "the answer to CMD_PROGRAM_FLASH_ISP"},
    {CMD_READ_FLASH_ISP, "CMD_READ_FLASH_ISP", "the answer to CMD_READ_FLASH_ISP"},
    {CMD_LEAVE_PROGMODE_ISP, "CMD_LEAVE_PROGMODE_ISP", "the answer to CMD_LEAVE_PROGMODE_ISP"},
    {CMD_PROGRAM_EEPROM_ISP, "CMD_PROGRAM_EEPROM_ISP", "the answer to CMD_PROGRAM_EEPROM_ISP"},
    {CMD_READ_EEPROM_ISP, "CMD_READ_EEPROM_ISP", "the answer to CMD_READ_EEPROM_ISP"},
    {CMD_GET_PARAMETER, "CMD_GET_PARAMETER", "the answer to CMD_GET_PARAMETER"},
    {CMD_READ_FUSE_ISP, "CMD_READ_FUSE_ISP", "the answer to CMD_READ_FUSE_ISP"},
    {CMD_READ_LOCK_ISP, "CMD_READ_LOCK_ISP", "the answer to CMD_READ_LOCK_ISP"},
};

const CommandName& NameOf(uint8_t code)
{
    for (const CommandName& entry : kCommandNames)
    {
        if (entry.code == code)
        {
            return entry;
        }
    }
    return kCommandNames[0]; // the engine sends no other command
}

const char* StatusName(uint8_t status)
{
    switch (status)
    {
    case STATUS_CMD_TOUT:
        return "STATUS_CMD_TOUT";
    case STATUS_RDY_BSY_TOUT:
        return "STATUS_RDY_BSY_TOUT";
    case STATUS_SET_PARAM_MISSING:
        return "STATUS_SET_PARAM_MISSING";
    case STATUS_CMD_FAILED:
        return "STATUS_CMD_FAILED";
    case STATUS_CKSUM_ERROR:
        return "STATUS_CKSUM_ERROR";
    case STATUS_CMD_UNKNOWN:
        return "STATUS_CMD_UNKNOWN";
    default:
        return "an unknown status";
    }
}

uint8_t Checksum(const uint8_t* bytes, size_t count)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i)
    {
        sum ^= bytes[i];
    }
    return sum;
}

// A bootloader that wakes up in the middle of a sign-on (the button pressed while it was on the
// line) must find the start of the next one, and the old ones must never see three '!' in a
// row: so no message of the synchronisation holds a start byte past its first, or that run.
bool SafeWhileSynchronising(const uint8_t* message, size_t count)
{
    unsigned run = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (i > 0 && message[i] == MESSAGE_START)
        {
            return false;
        }
        run = message[i] == kMonitorKey ? run + 1 : 0;
        if (run >= 3)
        {
            return false;
        }
    }
    return true;
}

class Stk500v2Engine : public DownloadEngine, private PageProtocol, private SyncPeer
{
  public:
    explicit Stk500v2Engine(const EngineSetup& setup) : m_setup(setup) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return true; }
    TransferCounts Counts() const override { return m_transfer.Counts(); }
    int64_t TimerLeftMs() const override
    {
        return m_step == Step::Asking ? m_asked.TimerLeftMs() : m_settle.LeftMs();
    }
    bool BootloaderAnswered() const override { return m_answered; }
    // The bootloader jumps to the application at once; this is its start-up to the receiver.
    uint32_t ApplicationStartMs() const override { return 250; }

  private:
    enum class Step
    {
        Asking,      // signing on (AskedStart has the steps)
        Downloading, // one command out, waiting for its answer
        Ended,       // the result is out (or there was nothing to download)
    };

    // What the command out belongs to, while downloading.
    enum class Stage
    {
        Signature,
        Version, // --info: the software version
        Fuses,   // --info: the fuses and lock bits
        EnterProgmode,
        LoadAddress,
        WritePage,
        ReadPage,
        Leave,
    };

    enum class Frame
    {
        Outside, // a byte before any message start
        Partial, // a message has begun and goes on
        BadSequence,
        BadLength,
        BadToken,
        BadChecksum,
        Complete, // m_rx holds a whole message with its checksum right
    };

    // Sending
    void Send(const uint8_t* body, size_t bodyBytes, const uint8_t* data = nullptr,
              size_t dataBytes = 0);
    void SendReadSignature();
    void Command(Stage stage, uint8_t code);

    // The page layer's steps
    bool LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass) override;
    bool WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                    uint32_t bytes) override;
    bool ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes,
                   TransferPass pass) override;
    void Leave() override;
    void SendRead();

    // --info
    void AskVersion(uint8_t param);
    void ReadFuse();
    EngineReport InfoAnswered(const uint8_t* body);

    // Synchronising
    void SendSyncRequest() override;
    Answer TakeSyncByte(uint8_t byte) override;
    uint32_t SyncBacklogMs() const override;
    EngineReport Asked(AskedStart::Outcome outcome);
    EngineReport WindowOver(AskedStart::Outcome outcome);
    void ShowAsTerminal(size_t count);

    // Receiving
    Frame Take(uint8_t byte);
    size_t BodyLength() const { return size_t(m_rx[kLengthAt]) << 8 | m_rx[kLengthAt + 1]; }
    const uint8_t* Body() const { return m_rx + kHeadBytes; }
    EngineReport TakeAnswerByte(uint8_t byte);
    EngineReport Answered();
    EngineReport BadAnswer(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The download
    EngineReport Identify();
    EngineReport PlanAndEnter();
    EngineReport StepDone(const uint8_t* read = nullptr);
    EngineReport Started();
    EngineReport Fail();

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    AskedStart m_asked{*this};
    PageTransfer m_transfer{*this, m_log};
    Step m_step = Step::Ended;
    Stage m_stage = Stage::Signature;
    bool m_answeredOnce = false; // a sign-on was answered
    bool m_answered = false;     // and, the asking settled, the first command after it
    std::string m_signOnName;    // what the bootloader signed on as

    uint8_t m_seq = 0; // of the message out
    uint8_t m_command = CMD_SIGN_ON;
    // The sequence numbers of this download's sign-ons: an answer to any of them is the
    // bootloader's, late or not.
    std::bitset<256> m_signOns;

    // The answer coming in; Take bounds its length by kLongestAnswer before storing a body byte.
    uint8_t m_rx[kLongestAnswer];
    size_t m_rxCount = 0;

    uint8_t m_signature[3] = {};
    size_t m_signatureBytes = 0;
    DeviceInfo m_device{};
    const DeviceMap* m_chip = nullptr;
    Target m_target;
    uint32_t m_readBytes = 0; // of the read out
    size_t m_fuseIndex = 0;   // of --info's fuse read out
    // The EEPROM: its read address doubled by the bootloader; when its last write was answered;
    // a read held until the write has settled.
    bool m_eepromReadHalved = true;
    bool m_eepromWritten = false;
    uint64_t m_eepromWrittenMs = 0;
    MemoryType m_readMemory = MemoryType::Flash;
    Deadline m_settle;
};

//---------------------------------------------------------------------------------------------
// Sending

void Stk500v2Engine::Send(const uint8_t* body, size_t bodyBytes, const uint8_t* data,
                          size_t dataBytes)
{
    size_t length = bodyBytes + dataBytes;
    const uint8_t head[kHeadBytes] = {MESSAGE_START, m_seq, static_cast<uint8_t>(length >> 8),
                                      static_cast<uint8_t>(length & 0xFF), TOKEN};
    uint8_t sum = Checksum(head, sizeof head) ^ Checksum(body, bodyBytes) ^
                  (dataBytes > 0 ? Checksum(data, dataBytes) : 0);
    // One write for the whole message, traced in its parts.
    LineCommand command(m_board.line);
    command.Data(head, sizeof head);
    command.Data(body, bodyBytes);
    if (dataBytes > 0)
    {
        command.Data(data, dataBytes);
    }
    command.Byte(sum);
    command.Send();
}

void Stk500v2Engine::SendSyncRequest()
{
    static const uint8_t body[] = {CMD_SIGN_ON};
    uint8_t message[kSignOnBytes];
    do
    {
        ++m_seq;
        message[0] = MESSAGE_START;
        message[kSeqAt] = m_seq;
        message[kLengthAt] = 0;
        message[kLengthAt + 1] = sizeof body;
        message[kTokenAt] = TOKEN;
        message[kHeadBytes] = body[0];
        message[kSignOnBytes - 1] = Checksum(message, kSignOnBytes - 1);
    } while (!SafeWhileSynchronising(message, sizeof message));
    if (gDebug)
    {
        m_log.Print("SignOn: sequence %u\n", m_seq);
    }
    m_signOns.set(m_seq);
    m_command = CMD_SIGN_ON;
    Send(body, sizeof body);
}

void Stk500v2Engine::Command(Stage stage, uint8_t code)
{
    ++m_seq;
    m_stage = stage;
    m_command = code;
}

void Stk500v2Engine::SendReadSignature()
{
    Command(Stage::Signature, CMD_READ_SIGNATURE_ISP);
    if (gDebug)
    {
        m_log.Print("ReadSignature: %u\n", static_cast<unsigned>(m_signatureBytes));
    }
    // The byte's index travels where the chip's own read instruction carries it; the answer's
    // signature byte is the fourth of the instruction's answer (the poll index).
    const uint8_t body[] = {CMD_READ_SIGNATURE_ISP,
                            4,
                            ISP_READ_SIGNATURE,
                            0x00,
                            static_cast<uint8_t>(m_signatureBytes),
                            0x00};
    Send(body, sizeof body);
}

//---------------------------------------------------------------------------------------------
// The page layer's steps: one message out at a time, each answered before the next.

// The flash's word address; the EEPROM's byte address, but halved for a read from a bootloader
// that doubles it there.
bool Stk500v2Engine::LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass)
{
    Command(Stage::LoadAddress, CMD_LOAD_ADDRESS);
    uint32_t word = byteAddress >> 1;
    if (memory == MemoryType::Eeprom)
    {
        bool halved = pass != TransferPass::Write && m_eepromReadHalved;
        word = halved ? byteAddress >> 1 : byteAddress;
    }
    else if (m_device.flashSize > kExtendedAddressFlash)
    {
        word |= kExtendedAddressBit;
    }
    if (gDebug)
    {
        m_log.Print("LoadAddress: 0x%08x\n", word);
    }
    const uint8_t body[] = {CMD_LOAD_ADDRESS, static_cast<uint8_t>(word >> 24),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word)};
    Send(body, sizeof body);
    return false;
}

bool Stk500v2Engine::WriteBlock(MemoryType memory, uint32_t, const uint8_t* data, uint32_t size)
{
    if (memory == MemoryType::Eeprom)
    {
        Command(Stage::WritePage, CMD_PROGRAM_EEPROM_ISP);
        if (gDebug)
        {
            m_log.Print("ProgramEeprom: %u bytes\n", size);
        }
        const uint8_t head[kProgramHeadBytes] = {CMD_PROGRAM_EEPROM_ISP,
                                                 static_cast<uint8_t>(size >> 8),
                                                 static_cast<uint8_t>(size & 0xFF),
                                                 kEepromMode,
                                                 10, // a byte's write time in milliseconds
                                                 ISP_WRITE_EEPROM,
                                                 0x00,
                                                 ISP_READ_EEPROM,
                                                 0xFF,
                                                 0xFF};
        Send(head, sizeof head, data, size);
        m_eepromWritten = true;
        return false;
    }
    Command(Stage::WritePage, CMD_PROGRAM_FLASH_ISP);
    if (gDebug)
    {
        m_log.Print("ProgramFlash: %u bytes\n", size);
    }
    const uint8_t head[kProgramHeadBytes] = {CMD_PROGRAM_FLASH_ISP,
                                             static_cast<uint8_t>(size >> 8),
                                             static_cast<uint8_t>(size & 0xFF),
                                             PROGRAM_MODE_PAGE_WRITE,
                                             10, // the page write's delay in milliseconds
                                             ISP_LOAD_PAGE_LOW,
                                             ISP_WRITE_PAGE,
                                             ISP_READ_PROGRAM_LOW,
                                             0x00,
                                             0x00};
    Send(head, sizeof head, data, size);
    return false;
}

bool Stk500v2Engine::ReadBlock(MemoryType memory, uint32_t, uint32_t bytes, TransferPass)
{
    m_readBytes = bytes;
    m_readMemory = memory;
    int64_t settling = m_eepromWritten ? MsUntil(m_eepromWrittenMs + kEepromSettleMs, NowMs()) : 0;
    if (memory == MemoryType::Eeprom && settling > 0)
    {
        m_settle.Arm(uint64_t(settling));
        return false;
    }
    SendRead();
    return false;
}

void Stk500v2Engine::SendRead()
{
    bool eeprom = m_readMemory == MemoryType::Eeprom;
    uint8_t code = eeprom ? CMD_READ_EEPROM_ISP : CMD_READ_FLASH_ISP;
    Command(Stage::ReadPage, code);
    if (gDebug)
    {
        m_log.Print("Read%s: %u bytes\n", eeprom ? "Eeprom" : "Flash", m_readBytes);
    }
    const uint8_t body[] = {code, static_cast<uint8_t>(m_readBytes >> 8),
                            static_cast<uint8_t>(m_readBytes & 0xFF),
                            static_cast<uint8_t>(eeprom ? ISP_READ_EEPROM : ISP_READ_PROGRAM_LOW)};
    Send(body, sizeof body);
}

//---------------------------------------------------------------------------------------------
// --info: the version and, where the bootloader reads them, the fuses and lock bits.

void Stk500v2Engine::AskVersion(uint8_t param)
{
    Command(Stage::Version, CMD_GET_PARAMETER);
    const uint8_t body[] = {CMD_GET_PARAMETER, param};
    Send(body, sizeof body);
}

void Stk500v2Engine::ReadFuse()
{
    const FuseRead& read = kFuseReads[m_fuseIndex];
    Command(Stage::Fuses, read.command);
    const uint8_t body[] = {read.command,        4, // the answer's byte, the poll index
                            read.instruction[0], read.instruction[1],
                            read.instruction[2], read.instruction[3]};
    Send(body, sizeof body);
}

EngineReport Stk500v2Engine::InfoAnswered(const uint8_t* body)
{
    if (m_stage == Stage::Version)
    {
        if (m_target.version.major < 0)
        {
            m_target.version.major = body[2];
            AskVersion(PARAM_SW_MINOR);
            return EngineReport::Continue;
        }
        m_target.version.minor = body[2];
        const BootloaderRow* row = m_target.bootloaderRow;
        if (row == nullptr || !row->abilities.readsFuses)
        {
            return PlanAndEnter();
        }
        m_fuseIndex = 0;
        ReadFuse();
        return EngineReport::Continue;
    }
    uint8_t* fuses[] = {&m_target.fuses.low, &m_target.fuses.high, &m_target.fuses.extended,
                        &m_target.fuses.lock};
    *fuses[m_fuseIndex] = body[2];
    if (++m_fuseIndex < sizeof kFuseReads / sizeof kFuseReads[0])
    {
        ReadFuse();
        return EngineReport::Continue;
    }
    m_target.fuses.read = true;
    return PlanAndEnter();
}

void Stk500v2Engine::Leave()
{
    Command(Stage::Leave, CMD_LEAVE_PROGMODE_ISP);
    if (gDebug)
    {
        m_log.Print("LeaveProgrammingMode\n");
    }
    Send(kLeaveProgmode, sizeof kLeaveProgmode);
}

//---------------------------------------------------------------------------------------------
// Synchronising

EngineReport Stk500v2Engine::Begin()
{
    m_step = Step::Ended;
    m_answeredOnce = false;
    m_answered = false;
    m_signOnName.clear();
    if (!m_board.options.HasAJob())
    {
        return EngineReport::Terminal;
    }
    m_seq = 0;
    m_signOns.reset();
    m_rxCount = 0;
    m_signatureBytes = 0;
    m_eepromWritten = false;
    m_settle.Cancel();
    m_step = Step::Asking;
    return Asked(m_asked.Begin(m_setup.window, m_board.options.waitMs, m_setup.reset));
}

EngineReport Stk500v2Engine::Asked(AskedStart::Outcome outcome)
{
    switch (outcome)
    {
    case AskedStart::Outcome::Asking:
        return EngineReport::Continue;
    case AskedStart::Outcome::Settled:
        // A message start that nothing followed was not the bootloader's.
        ShowAsTerminal(m_rxCount);
        m_rxCount = 0;
        m_step = Step::Downloading;
        SendReadSignature();
        return EngineReport::Continue;
    case AskedStart::Outcome::Silent:
    case AskedStart::Outcome::NeverQuiet:
        break;
    }
    return WindowOver(outcome);
}

EngineReport Stk500v2Engine::WindowOver(AskedStart::Outcome outcome)
{
    m_step = Step::Ended;
    double seconds = m_asked.WindowMs() / 1000.0;
    if (!m_setup.window.reportSilence)
    {
        return EngineReport::Failed;
    }
    if (outcome == AskedStart::Outcome::NeverQuiet)
    {
        m_log.Error(
            "The line did not fall quiet after the answer to the STK500v2 sign-on within "
            "%.1f s: taken for no bootloader. Check that nothing else sends on the port and "
            "that the rate is right\n",
            seconds);
    }
    else if (m_answeredOnce)
    {
        // Not silence: something answered once, so the port and the rate are right.
        m_log.Error(
            "The bootloader answered the STK500v2 sign-on once, then not again within "
            "%.1f s. Check that the board does not reset while the port is open and that the "
            "line does not lose bytes\n",
            seconds);
    }
    else
    {
        m_log.Error("No bootloader answered the STK500v2 sign-on within %.1f s. Check the port and "
                    "the rate, and whether the board resets by itself when the port opens; if it "
                    "does not, press its reset button once tarvik waits\n",
                    seconds);
    }
    return EngineReport::Failed;
}

EngineReport Stk500v2Engine::HandleTimer()
{
    if (m_step == Step::Asking)
    {
        return Asked(m_asked.HandleTimer());
    }
    if (m_settle.Passed())
    {
        m_settle.Cancel();
        SendRead();
    }
    return EngineReport::Continue;
}

void Stk500v2Engine::ShowAsTerminal(size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        m_board.terminal.StateLog(static_cast<char>(m_rx[i]));
    }
}

// Until the bootloader answers, the line still carries what the application sends, which may
// hold a message start of its own (an escape sequence): what does not make a sign-on answer is
// the terminal's.
SyncPeer::Answer Stk500v2Engine::TakeSyncByte(uint8_t byte)
{
    Frame frame = Take(byte);
    switch (frame)
    {
    case Frame::Partial:
        return Answer::Partial;
    case Frame::Outside:
        m_board.terminal.StateLog(static_cast<char>(byte));
        return Answer::None;
    case Frame::Complete:
        m_rxCount = 0;
        if (BodyLength() >= 2 && Body()[0] == CMD_SIGN_ON && Body()[1] == STATUS_CMD_OK)
        {
            bool current = m_rx[kSeqAt] == m_seq;
            size_t nameLength = BodyLength() >= kSignOnNameAt ? Body()[kSignOnNameAt - 1] : 0;
            bool named = nameLength <= BodyLength() - kSignOnNameAt;
            const char* name = reinterpret_cast<const char*>(Body() + kSignOnNameAt);
            if (gVerbose && !m_answeredOnce && named)
            {
                m_log.Print("Sign-on: %.*s\n", static_cast<int>(nameLength), name);
            }
            if (named && !m_answeredOnce)
            {
                m_signOnName.assign(name, nameLength);
            }
            m_answeredOnce = true;
            if (!current && gDebug)
            {
                m_log.Print("SignOn: late answer to sequence %u\n", m_rx[kSeqAt]);
            }
            return current ? Answer::Current : Answer::Earlier;
        }
        ShowAsTerminal(kHeadBytes + BodyLength() + 1);
        return Answer::None;
    case Frame::BadSequence:
    case Frame::BadLength:
    case Frame::BadToken:
    case Frame::BadChecksum:
        break;
    }
    // The byte that broke the message may start the next one.
    size_t before = m_rxCount - 1;
    m_rxCount = 0;
    ShowAsTerminal(before);
    return TakeSyncByte(byte);
}

// An answer still on the line behind the confirming one has had time to arrive by the end of
// another round trip and its bytes' time.
uint32_t Stk500v2Engine::SyncBacklogMs() const
{
    return m_board.line.TimeMs(2 * (kSignOnBytes + kSignOnAnswerBytes));
}

//---------------------------------------------------------------------------------------------
// Receiving

Stk500v2Engine::Frame Stk500v2Engine::Take(uint8_t byte)
{
    if (m_rxCount == 0 && byte != MESSAGE_START)
    {
        return Frame::Outside;
    }
    m_rx[m_rxCount++] = byte;
    if (m_rxCount == kSeqAt + 1)
    {
        bool expected = m_step == Step::Downloading ? byte == m_seq : m_signOns.test(byte);
        return expected ? Frame::Partial : Frame::BadSequence;
    }
    if (m_rxCount == kLengthAt + 2)
    {
        size_t length = BodyLength();
        return length >= 2 && length <= kLongestAnswerBody ? Frame::Partial : Frame::BadLength;
    }
    if (m_rxCount == kTokenAt + 1)
    {
        return byte == TOKEN ? Frame::Partial : Frame::BadToken;
    }
    if (m_rxCount > kHeadBytes && m_rxCount == kHeadBytes + BodyLength() + 1)
    {
        return Checksum(m_rx, m_rxCount - 1) == byte ? Frame::Complete : Frame::BadChecksum;
    }
    return Frame::Partial;
}

EngineReport Stk500v2Engine::BadAnswer(const char* format, ...)
{
    // In a search, what settled but then did not answer its first command was no bootloader: the
    // search goes on without a word of it.
    if (!m_answered && !m_setup.window.reportSilence)
    {
        return Fail();
    }
    char reason[160];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    m_log.Error("STK500v2: answer to %s %s\n", NameOf(m_command).name, reason);
    return Fail();
}

EngineReport Stk500v2Engine::TakeAnswerByte(uint8_t byte)
{
    Frame frame = Take(byte);
    size_t count = m_rxCount;
    if (frame != Frame::Partial)
    {
        m_rxCount = 0;
    }
    switch (frame)
    {
    case Frame::Partial:
        return EngineReport::Continue;
    case Frame::Outside:
        return BadAnswer("starts with 0x%02x, expected 0x%02x", byte, MESSAGE_START);
    case Frame::BadSequence:
        return BadAnswer("has sequence number 0x%02x, expected 0x%02x", byte, m_seq);
    case Frame::BadLength:
        return BadAnswer("has a body of %u bytes, more than the %u of any answer or fewer than 2",
                         static_cast<unsigned>(BodyLength()),
                         static_cast<unsigned>(kLongestAnswerBody));
    case Frame::BadToken:
        return BadAnswer("has token 0x%02x, expected 0x%02x", byte, TOKEN);
    case Frame::BadChecksum:
        return BadAnswer("has checksum 0x%02x, expected 0x%02x", byte, Checksum(m_rx, count - 1));
    case Frame::Complete:
        break;
    }
    return Answered();
}

EngineReport Stk500v2Engine::Answered()
{
    const uint8_t* body = Body();
    size_t length = BodyLength();
    if (body[0] != m_command)
    {
        return BadAnswer("is the answer to command 0x%02x", body[0]);
    }
    if (body[1] != STATUS_CMD_OK)
    {
        return BadAnswer("has status 0x%02x (%s), expected STATUS_CMD_OK", body[1],
                         StatusName(body[1]));
    }
    // A read answers with its bytes between two statuses (a parameter with its byte after
    // one); the rest with the status alone.
    size_t expected = 2;
    if (m_command == CMD_READ_SIGNATURE_ISP || m_command == CMD_READ_FUSE_ISP ||
        m_command == CMD_READ_LOCK_ISP)
    {
        expected = 4;
    }
    else if (m_command == CMD_GET_PARAMETER)
    {
        expected = 3;
    }
    else if (m_command == CMD_READ_FLASH_ISP || m_command == CMD_READ_EEPROM_ISP)
    {
        expected = 3 + m_readBytes;
    }
    if (length != expected)
    {
        return BadAnswer("has a body of %u bytes, expected %u", static_cast<unsigned>(length),
                         static_cast<unsigned>(expected));
    }
    if (expected > 3 && body[length - 1] != STATUS_CMD_OK)
    {
        return BadAnswer("ends with status 0x%02x (%s), expected STATUS_CMD_OK", body[length - 1],
                         StatusName(body[length - 1]));
    }
    if (!m_answered)
    {
        m_answered = true;
        // What a search held back until now was the application's, at the right rate.
        m_board.terminal.Release();
        m_log.Print("Bootloader detected\n");
    }
    switch (m_stage)
    {
    case Stage::Signature:
        m_signature[m_signatureBytes++] = body[2];
        if (m_signatureBytes < sizeof m_signature)
        {
            SendReadSignature();
            return EngineReport::Continue;
        }
        return Identify();
    case Stage::Version:
    case Stage::Fuses:
        return InfoAnswered(body);
    case Stage::EnterProgmode:
        m_transfer.Start();
        return EngineReport::Continue;
    case Stage::LoadAddress:
        return StepDone();
    case Stage::WritePage:
        if (m_command == CMD_PROGRAM_EEPROM_ISP)
        {
            m_eepromWrittenMs = NowMs();
        }
        return StepDone();
    case Stage::ReadPage:
        return StepDone(body + 2);
    case Stage::Leave:
        return Started();
    }
    return EngineReport::Continue;
}

//---------------------------------------------------------------------------------------------
// The download

EngineReport Stk500v2Engine::Fail()
{
    m_step = Step::Ended;
    m_transfer.Abandoned();
    return EngineReport::Failed;
}

EngineReport Stk500v2Engine::StepDone(const uint8_t* read)
{
    return m_transfer.StepDone(read) ? EngineReport::Continue : Fail();
}

// The bootloader starts the application once it has answered; nothing more comes from it.
EngineReport Stk500v2Engine::Started()
{
    m_log.Print("Starting...\n\n");
    m_step = Step::Ended;
    return m_transfer.Finish() ? EngineReport::Succeeded : EngineReport::Failed;
}

EngineReport Stk500v2Engine::Identify()
{
    const DeviceMap* row = IdentifyChip(m_log, m_signature);
    if (row == nullptr)
    {
        return Fail();
    }
    m_device = row->deviceInfo;
    uint32_t page = m_device.pageSize;
    if (page == 0 || page > kLargestPage)
    {
        // The message buffers are sized for the tables' pages.
        m_log.Error("The %s's %u-byte flash pages are not supported\n", m_device.name, page);
        return Fail();
    }
    m_chip = row;
    m_target = Target::Of(*row);
    // The Mega's own bootloader takes the top 8 KiB of the flash (the largest boot section), and
    // erases the flash page after page from the bottom as it writes.
    BootloaderAnswer answer;
    answer.text = m_signOnName.c_str();
    m_target.Recognise(RecogniseBootloader(ProtocolId::Stk500v2, answer), *row);
    const BootloaderRow* bootloader = m_target.bootloaderRow;
    m_eepromReadHalved = bootloader != nullptr && bootloader->abilities.eepromReadDoubles;
    if (m_board.options.info)
    {
        AskVersion(PARAM_SW_MAJOR);
        return EngineReport::Continue;
    }
    return PlanAndEnter();
}

EngineReport Stk500v2Engine::PlanAndEnter()
{
    TransferJob job = TransferJobOfTheRun(m_board);
    // The bootloader erases the flash page after page from the bottom as it writes (its own
    // counter, not the page's address), so every page from 0 to the image's last one is
    // written in order: a page left out would be erased under the next one. Its address moves
    // on by itself, so a load address goes out only where the next block is somewhere else.
    PageTraits traits;
    traits.maxReadBytes = kReadBlock;
    traits.autoIncrement = true;
    traits.writesFromZero = true;
    // The EEPROM is written byte by byte at any address; a read from the doubled address must
    // start at an even one, and its address does not move on as the written one does.
    PageTraits eeprom;
    eeprom.maxReadBytes = kReadBlock;
    eeprom.maxWriteBytes = kEepromWriteBytes;
    eeprom.pageBytes = 2;
    if (!m_transfer.Plan(job, m_target, traits, &eeprom))
    {
        return Fail();
    }
    Command(Stage::EnterProgmode, CMD_ENTER_PROGMODE_ISP);
    if (gDebug)
    {
        m_log.Print("EnterProgrammingMode\n");
    }
    Send(kEnterProgmode, sizeof kEnterProgmode);
    return EngineReport::Continue;
}

//---------------------------------------------------------------------------------------------
// What the reader loop sees

EngineReport Stk500v2Engine::HandleByte(uint8_t byte)
{
    switch (m_step)
    {
    case Step::Downloading:
        return TakeAnswerByte(byte);
    case Step::Asking:
        return Asked(m_asked.HandleByte(byte));
    case Step::Ended:
        m_board.terminal.StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    return EngineReport::Continue;
}

EnginePhase Stk500v2Engine::Phase() const
{
    switch (m_step)
    {
    case Step::Asking:
        return m_asked.Phase();
    case Step::Downloading:
        return EnginePhase::Running;
    case Step::Ended:
        break;
    }
    return EnginePhase::Ended;
}

const char* Stk500v2Engine::Awaiting() const
{
    switch (m_step)
    {
    case Step::Asking:
        return NameOf(CMD_SIGN_ON).awaiting;
    case Step::Downloading:
        return NameOf(m_command).awaiting;
    case Step::Ended:
        break;
    }
    return "the bootloader";
}

} // namespace

std::unique_ptr<DownloadEngine> MakeStk500v2Engine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new Stk500v2Engine(setup));
}
