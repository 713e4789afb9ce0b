// The AVR109 engine. Caterina takes a command from the USB packet it comes in and discards the
// rest of that packet once the command is done, so two commands written together lose the
// second: every command goes out in a write of its own, and the next one only once it has been
// answered. Its 'B' erases the page at its address before it fills and writes it, and its
// address moves on by itself as a block is written or read. Once an application is present it
// leaves after 8 s without a block command, so nothing in between waits on anything but its
// answers. A download that fails once it has answered tells it to leave all the same, so that
// the application comes back without that wait.

#include "StateAVR109.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Bootloaders.h"
#include "Clock.h"
#include "DeviceTable.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "HexDump.h"
#include "Log.h"
#include "BoardContext.h"
#include "BoardLog.h"
#include "Options.h"
#include "PageTransfer.h"
#include "SerialPort.h"
#include "Terminal.h"

namespace
{

// The identifier's length; what it says is looked up in the bootloaders' table.
const size_t kIdentifierBytes = 7;
// A read of this many bytes takes many pages in one round trip; the bootloader takes any count.
const uint32_t kReadBlockBytes = 4096;
// How long a command may go unanswered: a page takes the bootloader 8 ms, a read of a block its
// time on the USB.
const uint32_t kAnswerMs = 2000;
// EEPROM writes of this many bytes; the bootloader writes each as it takes it, 3.4 ms a byte,
// which the wait for its answer allows on top.
const uint32_t kEepromWriteBytes = 256;
const uint32_t kEepromByteMs = 4;

// The first bytes of an answer in hex: "3f 0d".
std::string InHex(const std::vector<uint8_t>& answer)
{
    std::string got;
    char hex[8];
    for (size_t i = 0; i < answer.size() && i < 16; ++i)
    {
        snprintf(hex, sizeof hex, "%s%02x", i > 0 ? " " : "", answer[i]);
        got += hex;
    }
    return got;
}

class Avr109Engine : public DownloadEngine, private PageProtocol
{
  public:
    explicit Avr109Engine(const EngineSetup& setup) : m_setup(setup) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return true; }
    TransferCounts Counts() const override { return m_transfer.Counts(); }
    int64_t TimerLeftMs() const override { return m_timer.LeftMs(); }
    bool BootloaderAnswered() const override { return m_answered; }
    EngineReport PortLost() override;

  private:
    enum class Step
    {
        Commanding, // a command out, its answer awaited
        Ended,
    };

    // Sending
    void Command(char code, const uint8_t* args, size_t argBytes, size_t answerBytes,
                 const uint8_t* data = nullptr, size_t dataBytes = 0);
    void Command(char code, size_t answerBytes) { Command(code, nullptr, 0, answerBytes); }

    // The page layer's steps
    bool LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass) override;
    bool WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                    uint32_t bytes) override;
    bool ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes,
                   TransferPass pass) override;
    void Leave() override;

    // --info: the version, then the fuses and lock bits where the bootloader reads them.
    EngineReport InfoAnswered();
    EngineReport PlanAndStart();

    // Answers
    EngineReport Answered();
    EngineReport Identify();
    EngineReport TakeIdentifier();
    EngineReport BadAnswer(const char* expected);
    EngineReport NotABootloader();
    EngineReport NotCaterinaLike();
    EngineReport Fail();
    void Abandon();

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    PageTransfer m_transfer{*this, m_log};
    Step m_step = Step::Ended;
    Deadline m_timer;

    char m_command = 0;
    size_t m_answerBytes = 0;
    std::vector<uint8_t> m_answer;
    bool m_answered = false; // the bootloader identified itself in this download

    char m_identifier[kIdentifierBytes + 1] = {};
    uint8_t m_signature[3] = {};
    uint32_t m_blockBytes = 0;
    bool m_autoIncrement = false;
    Target m_target;
    size_t m_fuseIndex = 0; // of --info's fuse read out
};

// --info's fuse and lock reads, in the order Target::Fuses lists them.
const char kFuseCommands[] = {'F', 'N', 'Q', 'r'};

//---------------------------------------------------------------------------------------------
// Sending

void Avr109Engine::Command(char code, const uint8_t* args, size_t argBytes, size_t answerBytes,
                           const uint8_t* data, size_t dataBytes)
{
    // An EEPROM block is written as it comes in, a byte at a time.
    uint32_t eepromMs =
        code == 'B' && argBytes == 3 && args[2] == 'E' ? uint32_t(dataBytes) * kEepromByteMs : 0;
    m_command = code;
    m_answerBytes = answerBytes;
    m_answer.clear();
    LineCommand command(m_board.line);
    command.Byte(static_cast<uint8_t>(code));
    if (argBytes > 0)
    {
        command.Data(args, argBytes);
    }
    if (dataBytes > 0)
    {
        command.Data(data, dataBytes);
    }
    command.Send();
    m_step = Step::Commanding;
    m_timer.Arm(kAnswerMs + eepromMs + m_board.line.TimeMs(uint32_t(answerBytes)));
}

// 'A' takes a word address, high byte first; for the EEPROM the byte address.
bool Avr109Engine::LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass)
{
    uint32_t word = memory == MemoryType::Eeprom ? byteAddress : byteAddress >> 1;
    if (gDebug)
    {
        m_log.Print("SetAddress: 0x%04x\n", word);
    }
    const uint8_t args[] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    Command('A', args, sizeof args, 1);
    return false;
}

// The memory travels as 'F' or 'E' after the block's length.
bool Avr109Engine::WriteBlock(MemoryType memory, uint32_t, const uint8_t* data, uint32_t bytes)
{
    char type = memory == MemoryType::Eeprom ? 'E' : 'F';
    if (gDebug)
    {
        m_log.Print("WriteBlock: %u bytes%s\n", bytes, type == 'E' ? " of EEPROM" : "");
    }
    const uint8_t args[] = {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes),
                            static_cast<uint8_t>(type)};
    Command('B', args, sizeof args, 1, data, bytes);
    return false;
}

bool Avr109Engine::ReadBlock(MemoryType memory, uint32_t, uint32_t bytes, TransferPass)
{
    char type = memory == MemoryType::Eeprom ? 'E' : 'F';
    if (gDebug)
    {
        m_log.Print("ReadBlock: %u bytes%s\n", bytes, type == 'E' ? " of EEPROM" : "");
    }
    const uint8_t args[] = {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes),
                            static_cast<uint8_t>(type)};
    Command('g', args, sizeof args, bytes);
    return false;
}

void Avr109Engine::Leave()
{
    if (gDebug)
    {
        m_log.Print("Exit\n");
    }
    Command('E', 1);
}

//---------------------------------------------------------------------------------------------
// The start

// The port is the bootloader's: touched into it by the reset, or given so (its reset button
// pressed twice).
EngineReport Avr109Engine::Begin()
{
    m_answered = false;
    m_step = Step::Ended;
    m_timer.Cancel();
    if (!m_board.options.HasAJob())
    {
        return EngineReport::Terminal;
    }
    // No ESC before it to clear a half command: written a moment before, it could share the
    // 'S' its USB packet, and the bootloader drops the rest of a packet after each command.
    Command('S', kIdentifierBytes);
    return EngineReport::Continue;
}

//---------------------------------------------------------------------------------------------
// Answers

void Avr109Engine::Abandon()
{
    m_step = Step::Ended;
    m_timer.Cancel();
    m_transfer.Abandoned();
}

// Once the bootloader has answered, it is told to leave: it starts the application half a
// second later instead of after its 8 s timeout. A bootloader that no longer listens (or that
// takes the byte for the rest of a command) leaves at its timeout; the session follows the
// application's port back either way. Its answer is not awaited.
EngineReport Avr109Engine::Fail()
{
    Abandon();
    if (m_answered && m_command != 'E')
    {
        if (gDebug)
        {
            m_log.Print("Exit\n");
        }
        LineCommand command(m_board.line);
        command.Byte('E');
        command.Send();
    }
    return EngineReport::Failed;
}

// The port is gone: there is no one left to tell anything.
EngineReport Avr109Engine::PortLost()
{
    Abandon();
    return EngineReport::Failed;
}

EngineReport Avr109Engine::NotABootloader()
{
    if (m_setup.window.reportSilence)
    {
        m_log.Error("No AVR109 bootloader answered on '%s' within %.1f s. Reset the board into its "
                    "bootloader: --reset does it through the 1200-baud touch, or press its reset "
                    "button twice\n",
                    m_board.port.Path(), kAnswerMs / 1000.0);
    }
    return Fail();
}

EngineReport Avr109Engine::BadAnswer(const char* expected)
{
    m_log.Error("AVR109: the answer to '%c' is %s, expected %s\n", m_command,
                InHex(m_answer).c_str(), expected);
    return Fail();
}

// Seven bytes came, but not a 32u4 bootloader's name: an application that talks (a sketch's
// "leonardo-app: hello" begins with seven printable letters too), or a bootloader of another
// protocol. Nothing more is sent to it.
EngineReport Avr109Engine::NotCaterinaLike()
{
    if (m_setup.window.reportSilence)
    {
        bool text = std::all_of(m_answer.begin(), m_answer.end(), IsPrintable);
        std::string got =
            text ? "\"" + std::string(m_answer.begin(), m_answer.end()) + "\"" : InHex(m_answer);
        std::string known = BootloaderTexts(ProtocolId::Avr109);
        m_log.Error("No AVR109 bootloader answered on '%s': the answer to 'S' is %s, which is no "
                    "32u4 bootloader's name known here (%s)\n",
                    m_board.port.Path(), got.c_str(), known.c_str());
    }
    return Fail();
}

EngineReport Avr109Engine::Identify()
{
    const DeviceMap* row = IdentifyChip(m_log, m_signature);
    if (row == nullptr)
    {
        return Fail();
    }
    // Each block is a page that the bootloader erases and writes whole.
    if (m_blockBytes != row->deviceInfo.pageSize)
    {
        m_log.Error("The bootloader takes blocks of %u bytes, not the %s's pages of %u\n",
                    m_blockBytes, row->deviceInfo.name, row->deviceInfo.pageSize);
        return Fail();
    }
    m_target = Target::Of(*row);
    BootloaderAnswer answer;
    answer.text = m_identifier;
    m_target.Recognise(RecogniseBootloader(ProtocolId::Avr109, answer), *row);
    if (m_board.options.info)
    {
        Command('V', 2);
        return EngineReport::Continue;
    }
    return PlanAndStart();
}

EngineReport Avr109Engine::PlanAndStart()
{
    TransferJob job = TransferJobOfTheRun(m_board);
    PageTraits traits;
    traits.maxReadBytes = kReadBlockBytes;
    traits.autoIncrement = m_autoIncrement;
    // The EEPROM a byte at a time, at byte addresses that move on as the flash's do.
    PageTraits eeprom = traits;
    eeprom.maxWriteBytes = kEepromWriteBytes;
    eeprom.pageBytes = 1;
    if (!m_transfer.Plan(job, m_target, traits, &eeprom))
    {
        return Fail();
    }
    m_transfer.Start();
    return EngineReport::Continue;
}

// 'V' answers two digits, the major and the minor version; each fuse read a byte.
EngineReport Avr109Engine::InfoAnswered()
{
    const std::vector<uint8_t>& a = m_answer;
    if (m_command == 'V')
    {
        if (isdigit(a[0]) && isdigit(a[1]))
        {
            m_target.version.major = a[0] - '0';
            m_target.version.minor = a[1] - '0';
        }
        const BootloaderRow* row = m_target.bootloaderRow;
        if (row == nullptr || !row->abilities.readsFuses)
        {
            return PlanAndStart();
        }
        m_fuseIndex = 0;
        Command(kFuseCommands[0], 1);
        return EngineReport::Continue;
    }
    uint8_t* fuses[] = {&m_target.fuses.low, &m_target.fuses.high, &m_target.fuses.extended,
                        &m_target.fuses.lock};
    *fuses[m_fuseIndex] = a[0];
    if (++m_fuseIndex < sizeof kFuseCommands)
    {
        Command(kFuseCommands[m_fuseIndex], 1);
        return EngineReport::Continue;
    }
    m_target.fuses.read = true;
    return PlanAndStart();
}

// The answer to 'S' must be the name of a bootloader of the table (Caterina's "CATERIN", LUFA's
// "LUFACDC"): any seven printable bytes would let a talking sketch pass for one.
EngineReport Avr109Engine::TakeIdentifier()
{
    memcpy(m_identifier, m_answer.data(), kIdentifierBytes);
    m_identifier[kIdentifierBytes] = '\0';
    BootloaderAnswer answer;
    answer.text = m_identifier;
    bool embeddedNul = std::find(m_answer.begin(), m_answer.end(), 0) != m_answer.end();
    if (embeddedNul || RecogniseBootloader(ProtocolId::Avr109, answer) == nullptr)
    {
        return NotCaterinaLike();
    }
    m_answered = true;
    if (gVerbose)
    {
        m_log.Print("Bootloader: %s\n", m_identifier);
    }
    // What a search held back until now was the application's, at the right rate.
    m_board.terminal.Release();
    m_log.Print("Bootloader detected\n");
    Command('s', 3);
    return EngineReport::Continue;
}

EngineReport Avr109Engine::Answered()
{
    m_timer.Cancel();
    const std::vector<uint8_t>& a = m_answer;
    switch (m_command)
    {
    case 'S':
        return TakeIdentifier();
    case 's':
        // The signature comes last byte first.
        m_signature[0] = a[2];
        m_signature[1] = a[1];
        m_signature[2] = a[0];
        Command('b', 3);
        return EngineReport::Continue;
    case 'b':
        if (a[0] != 'Y')
        {
            return BadAnswer("'Y' and the block size: a bootloader that takes blocks");
        }
        m_blockBytes = uint32_t(a[1]) << 8 | a[2];
        Command('a', 1);
        return EngineReport::Continue;
    case 'a':
        m_autoIncrement = a[0] == 'Y';
        return Identify();
    case 'V':
    case 'F':
    case 'N':
    case 'Q':
    case 'r':
        return InfoAnswered();
    case 'A':
    case 'B':
        if (a[0] != '\r')
        {
            return BadAnswer("0d");
        }
        return m_transfer.StepDone() ? EngineReport::Continue : Fail();
    case 'g':
        return m_transfer.StepDone(a.data()) ? EngineReport::Continue : Fail();
    case 'E':
        if (a[0] != '\r')
        {
            return BadAnswer("0d");
        }
        break;
    }
    // The bootloader leaves half a second later; the application then comes up under its own
    // port, which the session follows back (also after a save that failed: the terminal goes on
    // with the application's port).
    m_log.Print("Starting...\n\n");
    m_step = Step::Ended;
    return m_transfer.Finish() ? EngineReport::Succeeded : EngineReport::Failed;
}

//---------------------------------------------------------------------------------------------
// What the reader loop sees

EngineReport Avr109Engine::HandleByte(uint8_t byte)
{
    if (m_step != Step::Commanding)
    {
        m_board.terminal.StateLog(static_cast<char>(byte));
        return EngineReport::Continue;
    }
    m_answer.push_back(byte);
    return m_answer.size() < m_answerBytes ? EngineReport::Continue : Answered();
}

EngineReport Avr109Engine::HandleTimer()
{
    if (!m_timer.Passed())
    {
        return EngineReport::Continue;
    }
    m_timer.Cancel();
    switch (m_step)
    {
    case Step::Commanding:
        if (m_command == 'S')
        {
            return NotABootloader();
        }
        m_log.Error("AVR109: no answer to '%c' within %.1f s\n", m_command, kAnswerMs / 1000.0);
        return Fail();
    case Step::Ended:
        break;
    }
    return EngineReport::Continue;
}

EnginePhase Avr109Engine::Phase() const
{
    switch (m_step)
    {
    case Step::Commanding:
        return m_answered ? EnginePhase::Running : EnginePhase::Asking;
    case Step::Ended:
        break;
    }
    return EnginePhase::Ended;
}

const char* Avr109Engine::Awaiting() const
{
    switch (m_step)
    {
    case Step::Commanding:
        return "the bootloader's answer";
    case Step::Ended:
        break;
    }
    return "the bootloader";
}

} // namespace

std::unique_ptr<DownloadEngine> MakeAvr109Engine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new Avr109Engine(setup));
}
