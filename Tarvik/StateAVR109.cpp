// The AVR109 engine. Caterina takes a command from the USB packet it comes in and discards the
// rest of that packet once the command is done, so two commands written together lose the
// second: every command goes out in a write of its own, and the next one only once it has been
// answered. Its 'B' erases the page at its address before it fills and writes it, and its
// address moves on by itself as a block is written or read. Once an application is present it
// leaves after 8 s without a block command, so nothing in between waits on anything but its
// answers.

#include "StateAVR109.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "DeviceTable.h"
#include "DownloadImage.h"
#include "LineSend.h"
#include "HexDump.h"
#include "Log.h"
#include "Options.h"
#include "PageTransfer.h"
#include "PortFollow.h"
#include "SerialPort.h"
#include "Terminal.h"

namespace
{

// The stock bootloader's identifier, and the boot section it takes (the boards' fuses choose the
// largest, 4 KiB).
const char kCaterina[] = "CATERIN";
const uint32_t kCaterinaBytes = 4096;
const size_t kIdentifierBytes = 7;
// A read of this many bytes takes many pages in one round trip; the bootloader takes any count.
const uint32_t kReadBlockBytes = 4096;
// How long a command may go unanswered: a page takes the bootloader 8 ms, a read of a block its
// time on the USB.
const uint32_t kAnswerMs = 2000;
// How often the port is looked for while the board is between its ports.
const uint32_t kLookMs = 20;
// The application's USB code resets the chip 120 ms after the touch; a port that has not gone
// by this time belongs to no such board.
const uint32_t kGoneMs = 1000;
// How long the application's port may take to come back after the bootloader has left: its 500
// ms, the chip's start and the host's enumeration.
const uint32_t kApplicationBackMs = 10000;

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
    bool HoldsLine() const override { return m_step == Step::FollowingApplication; }
    uint32_t BytesConfirmed() const override { return m_transfer.BytesConfirmed(); }
    uint32_t BytesWritten() const override { return m_transfer.BytesWritten(); }
    int64_t TimerLeftMs() const override { return m_timer.LeftMs(); }
    bool BootloaderAnswered() const override { return m_answered; }
    bool PortAway() const override
    {
        return m_step == Step::AwaitingBootloader || m_step == Step::FollowingApplication;
    }

  private:
    enum class Step
    {
        AwaitingBootloader,   // touched: the bootloader's port is to come up
        Commanding,           // a command out, its answer awaited
        FollowingApplication, // the download has ended; the application's port is to come back
        Ended,
    };

    // Sending
    void Command(char code, const uint8_t* args, size_t argBytes, size_t answerBytes,
                 const uint8_t* data = nullptr, size_t dataBytes = 0);
    void Command(char code, size_t answerBytes) { Command(code, nullptr, 0, answerBytes); }

    // The page layer's steps
    bool LoadAddress(uint32_t byteAddress, TransferPass pass) override;
    bool WriteBlock(uint32_t byteAddress, const uint8_t* data, uint32_t bytes) override;
    bool ReadBlock(uint32_t byteAddress, uint32_t bytes, TransferPass pass) override;
    void Leave() override;

    // The ports
    EngineReport Touch();
    EngineReport LookForBootloader();
    EngineReport BootloaderNotFound();
    EngineReport LookForApplication();
    void MoveBackToNamedPort();

    // Answers
    EngineReport Answered();
    EngineReport Identify();
    EngineReport BadAnswer(const char* expected);
    EngineReport NotABootloader();
    EngineReport Fail();

    EngineSetup m_setup;
    PageTransfer m_transfer{*this};
    Step m_step = Step::Ended;
    Deadline m_timer;

    // The port as named on the command line; the one being waited for, and until when.
    std::string m_namedPort;
    PortFollow m_follow;
    uint64_t m_lookUntil = 0;
    uint64_t m_goneBy = 0;
    uint32_t m_windowMs = 0;
    std::string m_lastTried;
    PortOpenFailure m_lastFailure;

    char m_command = 0;
    size_t m_answerBytes = 0;
    std::vector<uint8_t> m_answer;
    bool m_answered = false; // the bootloader identified itself in this download

    char m_identifier[kIdentifierBytes + 1] = {};
    uint8_t m_signature[3] = {};
    uint32_t m_blockBytes = 0;
    bool m_autoIncrement = false;
};

//---------------------------------------------------------------------------------------------
// Sending

void Avr109Engine::Command(char code, const uint8_t* args, size_t argBytes, size_t answerBytes,
                           const uint8_t* data, size_t dataBytes)
{
    m_command = code;
    m_answerBytes = answerBytes;
    m_answer.clear();
    LineCommand command;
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
    m_timer.Arm(kAnswerMs + LineTimeMs(uint32_t(answerBytes)));
}

// 'A' takes a word address, high byte first.
bool Avr109Engine::LoadAddress(uint32_t byteAddress, TransferPass)
{
    uint32_t word = byteAddress >> 1;
    if (gDebug)
    {
        Log("SetAddress: 0x%04x\n", word);
    }
    const uint8_t args[] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    Command('A', args, sizeof args, 1);
    return false;
}

bool Avr109Engine::WriteBlock(uint32_t, const uint8_t* data, uint32_t bytes)
{
    if (gDebug)
    {
        Log("WriteBlock: %u bytes\n", bytes);
    }
    const uint8_t args[] = {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes), 'F'};
    Command('B', args, sizeof args, 1, data, bytes);
    return false;
}

bool Avr109Engine::ReadBlock(uint32_t, uint32_t bytes, TransferPass)
{
    if (gDebug)
    {
        Log("ReadBlock: %u bytes\n", bytes);
    }
    const uint8_t args[] = {static_cast<uint8_t>(bytes >> 8), static_cast<uint8_t>(bytes), 'F'};
    Command('g', args, sizeof args, bytes);
    return false;
}

void Avr109Engine::Leave()
{
    if (gDebug)
    {
        Log("Exit\n");
    }
    Command('E', 1);
}

//---------------------------------------------------------------------------------------------
// The ports

EngineReport Avr109Engine::Begin()
{
    m_answered = false;
    m_step = Step::Ended;
    m_timer.Cancel();
    if (!RunHasAJob())
    {
        return EngineReport::Terminal;
    }
    m_namedPort = gSerialPort.Path();
    if (m_setup.ask)
    {
        return Touch();
    }
    // No ESC before it to clear a half command: written a moment before, it could share the
    // 'S' its USB packet, and the bootloader drops the rest of a packet after each command.
    Command('S', kIdentifierBytes);
    return EngineReport::Continue;
}

EngineReport Avr109Engine::Touch()
{
    m_follow.Begin(m_namedPort, true);
    PortOpenFailure failure;
    if (!gSerialPort.Touch(1200, &failure))
    {
        LogError("The 1200-baud touch of '%s' failed: %s\n", m_namedPort.c_str(),
                 strerror(failure.error));
        MoveBackToNamedPort();
        return Fail();
    }
    uint64_t now = NowMs();
    m_windowMs = m_setup.window.windowMs != 0 ? m_setup.window.windowMs : gOptions.waitMs;
    m_goneBy = now + kGoneMs;
    m_lookUntil = now + m_windowMs;
    m_lastTried.clear();
    m_lastFailure = PortOpenFailure();
    m_step = Step::AwaitingBootloader;
    m_timer.Arm(kLookMs);
    return EngineReport::Continue;
}

EngineReport Avr109Engine::LookForBootloader()
{
    std::string found;
    if (m_follow.Look(&found))
    {
        PortOpenFailure failure;
        if (gSerialPort.MoveToPath(found.c_str(), &failure))
        {
            if (found != m_namedPort)
            {
                Log("The bootloader came up as %s\n", found.c_str());
            }
            Command('S', kIdentifierBytes);
            return EngineReport::Continue;
        }
        // udev sets the new node's group a moment after it appears, and a modem manager may
        // probe it first: try again until the window is over.
        m_lastTried = found;
        m_lastFailure = failure;
    }
    uint64_t now = NowMs();
    if (now >= m_lookUntil || (!m_follow.WentAway() && now >= m_goneBy))
    {
        return BootloaderNotFound();
    }
    m_timer.Arm(kLookMs);
    return EngineReport::Continue;
}

EngineReport Avr109Engine::BootloaderNotFound()
{
    if (!m_setup.window.reportSilence)
    {
        // A search goes on with the port as it was.
    }
    else if (!m_follow.WentAway())
    {
        LogError("The port '%s' did not go away after the 1200-baud touch: no board that resets "
                 "into a USB bootloader (Leonardo, Micro, Pro Micro) is on it\n",
                 m_namedPort.c_str());
    }
    else if (!m_lastTried.empty())
    {
        std::string why = DescribeOpenFailure(m_lastFailure);
        LogError("The bootloader's port '%s' could not be opened within %.1f s after the "
                 "1200-baud touch: %s\n",
                 m_lastTried.c_str(), m_windowMs / 1000.0, why.c_str());
    }
    else
    {
        LogError("No bootloader's port came up within %.1f s after the 1200-baud touch of '%s'. "
                 "Check that the board runs a sketch with USB serial; if it does not, press its "
                 "reset button twice and give the bootloader's port without --reset\n",
                 m_windowMs / 1000.0, m_namedPort.c_str());
    }
    MoveBackToNamedPort();
    return Fail();
}

// The line goes back to the port named, where it can: a search that tries another protocol
// next, and a terminal, need it.
void Avr109Engine::MoveBackToNamedPort()
{
    PortOpenFailure failure;
    gSerialPort.MoveToPath(m_namedPort.c_str(), &failure);
}

EngineReport Avr109Engine::LookForApplication()
{
    std::string found;
    if (m_follow.Look(&found))
    {
        PortOpenFailure failure;
        if (gSerialPort.MoveToPath(found.c_str(), &failure))
        {
            Log("The port '%s' is back\n", found.c_str());
            m_step = Step::Ended;
            m_timer.Cancel();
            return EngineReport::Terminal;
        }
    }
    if (NowMs() >= m_lookUntil)
    {
        LogError("The application's port '%s' did not come back within %.1f s\n",
                 m_namedPort.c_str(), kApplicationBackMs / 1000.0);
        m_step = Step::Ended;
        m_timer.Cancel();
        return EngineReport::Terminal;
    }
    m_timer.Arm(kLookMs);
    return EngineReport::Continue;
}

//---------------------------------------------------------------------------------------------
// Answers

EngineReport Avr109Engine::Fail()
{
    m_step = Step::Ended;
    m_timer.Cancel();
    m_transfer.Abandoned();
    return EngineReport::Failed;
}

EngineReport Avr109Engine::NotABootloader()
{
    if (m_setup.window.reportSilence)
    {
        LogError("No AVR109 bootloader answered on '%s' within %.1f s. Reset the board into its "
                 "bootloader: --reset does it through the 1200-baud touch, or press its reset "
                 "button twice\n",
                 gSerialPort.Path(), kAnswerMs / 1000.0);
    }
    if (m_setup.ask)
    {
        MoveBackToNamedPort();
    }
    return Fail();
}

EngineReport Avr109Engine::BadAnswer(const char* expected)
{
    std::string got;
    char hex[8];
    for (size_t i = 0; i < m_answer.size() && i < 16; ++i)
    {
        snprintf(hex, sizeof hex, "%s%02x", i > 0 ? " " : "", m_answer[i]);
        got += hex;
    }
    LogError("AVR109: the answer to '%c' is %s, expected %s\n", m_command, got.c_str(), expected);
    return Fail();
}

EngineReport Avr109Engine::Identify()
{
    const DeviceMap* row = IdentifyChip(m_signature);
    if (row == nullptr)
    {
        return Fail();
    }
    // Each block is a page that the bootloader erases and writes whole.
    if (m_blockBytes != row->deviceInfo.pageSize)
    {
        LogError("The bootloader takes blocks of %u bytes, not the %s's pages of %u\n",
                 m_blockBytes, row->deviceInfo.name, row->deviceInfo.pageSize);
        return Fail();
    }
    Target target = Target::Of(*row);
    if (strcmp(m_identifier, kCaterina) == 0)
    {
        target.bootloader = "Caterina";
        target.bootloaderBytes = kCaterinaBytes;
    }
    TransferJob job = TransferJobOfTheRun(m_setup.memory);
    PageTraits traits;
    traits.maxReadBytes = kReadBlockBytes;
    traits.autoIncrement = m_autoIncrement;
    if (!m_transfer.Plan(job, target, traits))
    {
        return Fail();
    }
    m_transfer.Start();
    return EngineReport::Continue;
}

EngineReport Avr109Engine::Answered()
{
    m_timer.Cancel();
    const std::vector<uint8_t>& a = m_answer;
    switch (m_command)
    {
    case 'S':
        // Seven letters; an application that echoes what it gets, or a bootloader of another
        // protocol, answers something else.
        if (!std::all_of(a.begin(), a.end(), IsPrintable))
        {
            return NotABootloader();
        }
        memcpy(m_identifier, a.data(), kIdentifierBytes);
        m_identifier[kIdentifierBytes] = '\0';
        m_answered = true;
        if (gVerbose)
        {
            Log("Bootloader: %s\n", m_identifier);
        }
        Log("Bootloader detected\n");
        Command('s', 3);
        return EngineReport::Continue;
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
    // port.
    Log("Starting...\n\n");
    m_step = Step::Ended;
    bool finished = m_transfer.Finish();
    // Also after a save that failed: the terminal goes on with the application's port.
    if (!gOptions.exitAfterDownload)
    {
        gSerialPort.Detach();
        m_follow.Begin(m_namedPort, false);
        m_lookUntil = NowMs() + kApplicationBackMs;
        m_step = Step::FollowingApplication;
        m_timer.Arm(kLookMs);
    }
    return finished ? EngineReport::Succeeded : EngineReport::Failed;
}

//---------------------------------------------------------------------------------------------
// What the reader loop sees

EngineReport Avr109Engine::HandleByte(uint8_t byte)
{
    if (m_step != Step::Commanding)
    {
        StateLog(static_cast<char>(byte));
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
    case Step::AwaitingBootloader:
        return LookForBootloader();
    case Step::FollowingApplication:
        return LookForApplication();
    case Step::Commanding:
        if (m_command == 'S')
        {
            return NotABootloader();
        }
        LogError("AVR109: no answer to '%c' within %.1f s\n", m_command, kAnswerMs / 1000.0);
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
    case Step::AwaitingBootloader:
        return EnginePhase::Asking;
    case Step::Commanding:
        return m_answered ? EnginePhase::Running : EnginePhase::Asking;
    case Step::FollowingApplication:
    case Step::Ended:
        break;
    }
    return EnginePhase::Ended;
}

const char* Avr109Engine::Awaiting() const
{
    switch (m_step)
    {
    case Step::AwaitingBootloader:
        return "the bootloader's port";
    case Step::Commanding:
        return "the bootloader's answer";
    case Step::FollowingApplication:
        return "the application's port";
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
