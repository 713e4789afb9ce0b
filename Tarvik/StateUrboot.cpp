// The urboot engine. urboot answers every command with UR_INSYNC once the command's end byte is
// in, then its data, then UR_OK once the work is done; these two bytes are its own, and encode
// the chip's MCU id and the bootloader's features. While it writes a page it reads nothing, and
// the chip's receiver holds two bytes and the one being shifted in, so one command is out at a
// time, each answered before the next. A bad end byte, or a command the build lacks, makes it
// reset through its watchdog without a word: the framing of every answer is checked.

#include "StateUrboot.h"

#include <cstring>
#include <string>
#include <vector>

#include "AskedStart.h"
#include "BoardContext.h"
#include "BoardLog.h"
#include "Bootloaders.h"
#include "ChipMemory.h"
#include "DeviceTable.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "PageTransfer.h"
#include "ReadFile.h"
#include "Terminal.h"
#include "VectorPatch.h"

namespace
{

// urprotocol's commands: a command byte, its parameters, UR_EOP. The synchronisation request
// and the leave command are STK500's.
const uint8_t UR_GET_SYNC = 0x30;
const uint8_t UR_PROG_PAGE_EE = 0x00;
const uint8_t UR_READ_PAGE_EE = 0x01;
const uint8_t UR_PROG_PAGE_FL = 0x02;
const uint8_t UR_READ_PAGE_FL = 0x03;
const uint8_t UR_LEAVE_PROGMODE = 0x51;
const uint8_t UR_CHIP_ERASE = 0x52;
const uint8_t UR_EOP = 0x20;

// The pair that means STK500's compatibility mode: an STK500 bootloader, or urboot built to be
// one. A urboot whose own pair would come out as it sends 255 and 254 instead.
const uint8_t kStk500InSync = 0x14;
const uint8_t kStk500Ok = 0x10;
const uint8_t kStandInInSync = 255;
const uint8_t kStandInOk = 254;

// What the pair carries: info = UR_INSYNC * 255 + (UR_OK > UR_INSYNC ? UR_OK - 1 : UR_OK), the
// MCU id info % UB_N_MCU and the features info / UB_N_MCU.
const unsigned UB_N_MCU = 2040;
const unsigned UB_RESERVED_1 = 1;
const unsigned UB_RESERVED_2 = 2;
const unsigned UB_READ_FLASH = 4;
const unsigned UB_FLASH_LL_NOR = 8; // a page write ANDs into the flash, erasing nothing
const unsigned UB_CHIP_ERASE = 16;

// The table at the top of the flash: from FLASHEND - 5 up, the pages urboot takes, its vector,
// the RJMP to its page-write routine (two bytes), its capabilities and its version (major
// version in the upper five bits, minor in the lower three).
const uint32_t kTableBytes = 6;
const size_t kTablePages = 0;
const size_t kTableVector = 1;
const size_t kTableCapabilities = 4;
const size_t kTableVersion = 5;
// Capabilities.
const uint8_t UR_AUTOBAUD = 0x80;
const uint8_t UR_EEPROM = 0x40;
const uint8_t UR_VBLMASK = 0x0C;  // 0 for a bootloader in the boot section the chip resets into
const uint8_t UR_VBLPATCH = 0x08; // a vector bootloader that patches the vectors itself
const uint8_t UR_VBL = 0x04;      // a vector bootloader: the host patches
const uint8_t UR_HAS_CE = 0x01;
// A table from before urboot 7.x is no table this engine reads.
const unsigned kOldestMajorVersion = 7;

// The page length goes as one byte up to 256 (0 for 256), as two above.
const uint32_t kOneByteLength = 256;
// Addresses take two bytes up to 64 KiB of flash, three above.
const uint32_t kTwoByteAddresses = 64 * 1024;
// The longest a page erase keeps a chip's flash busy: a chip erase erases every page below
// urboot, silent all that time, so it is used only where that fits within the stall time.
const uint32_t kPageEraseMs = 5;
// urboot has no EEPROM commands where its table says it has no EEPROM (feature letter '-' for
// 'e'), and resets through its watchdog at one: its row in the bootloaders' table, found by that
// letter, says whether it moves the EEPROM.
const char kWithEeprom[] = "e";
const char kWithoutEeprom[] = "-";
// After the leave command urboot resets through its 16 ms watchdog, the chip waits out its
// start-up (65 ms) and urboot starts the application at once.
const uint32_t kApplicationStartMs = 250;

struct SyncPair
{
    uint8_t inSync = 0;
    uint8_t ok = 0;
    bool operator==(const SyncPair& other) const
    {
        return inSync == other.inSync && ok == other.ok;
    }
    bool operator!=(const SyncPair& other) const { return !(*this == other); }
};

bool IsStk500Pair(SyncPair pair)
{
    return pair.inSync == kStk500InSync && pair.ok == kStk500Ok;
}

unsigned Info(SyncPair pair)
{
    if (pair.inSync == kStandInInSync && pair.ok == kStandInOk)
    {
        pair = {kStk500InSync, kStk500Ok};
    }
    return pair.inSync * 255u + (pair.ok > pair.inSync ? pair.ok - 1u : pair.ok);
}

unsigned McuId(SyncPair pair)
{
    return Info(pair) % UB_N_MCU;
}

unsigned Features(SyncPair pair)
{
    return Info(pair) / UB_N_MCU;
}

// A pair urboot could send: two bytes that differ, without a reserved feature, or STK500's.
bool WellFormed(SyncPair pair)
{
    return IsStk500Pair(pair) ||
           (pair.inSync != pair.ok && (Features(pair) & (UB_RESERVED_1 | UB_RESERVED_2)) == 0);
}

std::string FeatureText(unsigned features)
{
    std::string text;
    const struct
    {
        unsigned bit;
        const char* name;
    } names[] = {{UB_READ_FLASH, "flash read"},
                 {UB_FLASH_LL_NOR, "NOR-like page writes"},
                 {UB_CHIP_ERASE, "chip erase"}};
    for (const auto& name : names)
    {
        if (features & name.bit)
        {
            text += (text.empty() ? "" : ", ") + std::string(name.name);
        }
    }
    return text.empty() ? "none" : text;
}

// What the table says; `valid` false for bytes that are no table.
struct UrbootTable
{
    bool valid = false;
    uint32_t bytes = 0;
    unsigned vector = 0;
    uint8_t capabilities = 0;
    unsigned major = 0;
    unsigned minor = 0;

    bool VectorBootloader() const { return (capabilities & UR_VBLMASK) != 0; }
    // The host patches the vectors and reads them back through its patch; a urboot that patches
    // them itself does the same as the host would, and shows them patched, unless it shows the
    // original ones (both bits), which leaves the host nothing to do.
    bool HostPatches() const
    {
        uint8_t kind = capabilities & UR_VBLMASK;
        return kind == UR_VBL || kind == UR_VBLPATCH;
    }
};

UrbootTable ReadTable(const uint8_t* bytes, const DeviceInfo& device)
{
    UrbootTable table;
    table.bytes = bytes[kTablePages] * device.pageSize;
    table.vector = bytes[kTableVector];
    table.capabilities = bytes[kTableCapabilities];
    table.major = bytes[kTableVersion] >> 3;
    table.minor = bytes[kTableVersion] & 7;
    table.valid = table.major >= kOldestMajorVersion && bytes[kTablePages] > 0 &&
                  table.bytes <= device.flashSize / 2 &&
                  (!table.VectorBootloader() || (table.vector > 0 && table.vector < 128));
    return table;
}

class Urboot : public DownloadEngine, private PageProtocol, private SyncPeer
{
  public:
    explicit Urboot(const EngineSetup& setup) : m_setup(setup) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override { return true; }
    TransferCounts Counts() const override { return m_transfer.Counts(); }
    int64_t TimerLeftMs() const override { return m_asked.TimerLeftMs(); }
    uint32_t ApplicationStartMs() const override { return kApplicationStartMs; }
    bool BootloaderAnswered() const override { return m_answered; }
    const char* SilenceAdvice() const override
    {
        return "urboot does not announce itself: check the port, the rate and the protocol";
    }

  private:
    enum class Step
    {
        Asking,     // synchronising (AskedStart has the steps)
        Commanding, // a command out, its answer awaited
        Ended,
    };

    enum class Command
    {
        ReadTable,
        ChipErase,
        WritePage,
        ReadFlash,
        WriteEeprom,
        ReadEeprom,
        Leave,
    };

    // Sending
    void AddAddress(LineCommand& command, uint32_t address) const;
    void AddLength(LineCommand& command, uint32_t bytes) const;
    void Send(Command command, LineCommand& bytes, size_t answerBytes);
    void SendRead(Command command, uint32_t address, uint32_t bytes);

    // The page layer's steps
    bool LoadAddress(MemoryType memory, uint32_t byteAddress, TransferPass pass) override;
    bool WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                    uint32_t bytes) override;
    bool ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes,
                   TransferPass pass) override;
    void Leave() override;

    // Synchronising
    void SendSyncRequest() override;
    Answer TakeSyncByte(uint8_t byte) override;
    uint32_t SyncBacklogMs() const override;
    EngineReport Asked(AskedStart::Outcome outcome);
    EngineReport Synchronised();

    // Answers
    EngineReport TakeAnswerByte(uint8_t byte);
    EngineReport Answered();
    EngineReport TakeTable();
    bool PlanPatch(const UrbootTable& table);
    EngineReport PlanAndStart(Target& target);
    bool ChipEraseFits(const Target& target) const;
    EngineReport BlockRead();
    EngineReport BadAnswer(uint8_t byte, uint8_t expected);
    EngineReport Fail();

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    AskedStart m_asked{*this};
    PageTransfer m_transfer{*this, m_log};
    Step m_step = Step::Ended;
    bool m_answered = false;

    // The synchronisation: the answer's first byte, when one has come, and the pair believed.
    bool m_pairBegun = false;
    uint8_t m_firstByte = 0;
    bool m_havePair = false;
    SyncPair m_pair;

    // The chip and urboot's table.
    const DeviceMap* m_chip = nullptr;
    unsigned m_features = 0;
    UrbootTable m_table;
    VectorBootloader m_vectorBootloader;
    VectorPatch m_patch;
    bool m_restoreVectors = false; // a backup reads the vector table through the patch

    // The command out and its answer.
    Command m_command = Command::ReadTable;
    size_t m_answerBytes = 0;
    bool m_inSyncSeen = false;
    std::vector<uint8_t> m_answer;
    uint32_t m_readAddress = 0;
    TransferPass m_readPass = TransferPass::Verify;
    std::vector<uint8_t> m_page;
};

//---------------------------------------------------------------------------------------------
// Sending. Addresses are byte addresses, low byte first; a length is big-endian.

void Urboot::AddAddress(LineCommand& command, uint32_t address) const
{
    command.Byte(static_cast<uint8_t>(address & 0xFF));
    command.Byte(static_cast<uint8_t>((address >> 8) & 0xFF));
    if (m_chip->deviceInfo.flashSize > kTwoByteAddresses)
    {
        command.Byte(static_cast<uint8_t>((address >> 16) & 0xFF));
    }
}

void Urboot::AddLength(LineCommand& command, uint32_t bytes) const
{
    if (m_chip->deviceInfo.pageSize > kOneByteLength)
    {
        command.Byte(static_cast<uint8_t>((bytes >> 8) & 0xFF));
    }
    command.Byte(static_cast<uint8_t>(bytes & 0xFF));
}

void Urboot::Send(Command command, LineCommand& bytes, size_t answerBytes)
{
    bytes.Byte(UR_EOP);
    m_command = command;
    m_answerBytes = answerBytes;
    m_inSyncSeen = false;
    m_answer.clear();
    m_step = Step::Commanding;
    bytes.Send();
}

void Urboot::SendRead(Command command, uint32_t address, uint32_t bytes)
{
    bool eeprom = command == Command::ReadEeprom;
    if (gDebug)
    {
        m_log.Print("Read%s: 0x%05x, %u bytes\n", eeprom ? "Eeprom" : "Flash", address, bytes);
    }
    LineCommand read(m_board.line);
    read.Byte(eeprom ? UR_READ_PAGE_EE : UR_READ_PAGE_FL);
    AddAddress(read, address);
    AddLength(read, bytes);
    Send(command, read, bytes);
}

//---------------------------------------------------------------------------------------------
// The page layer's steps: every block carries its address, a byte address in either memory
// (three bytes for the EEPROM too where the flash takes three).

bool Urboot::LoadAddress(MemoryType, uint32_t, TransferPass)
{
    return true;
}

bool Urboot::WriteBlock(MemoryType memory, uint32_t byteAddress, const uint8_t* data,
                        uint32_t bytes)
{
    bool eeprom = memory == MemoryType::Eeprom;
    if (gDebug)
    {
        m_log.Print("Program%s: 0x%05x, %u bytes\n", eeprom ? "Eeprom" : "Page", byteAddress,
                    bytes);
    }
    m_page.assign(data, data + bytes);
    if (!eeprom)
    {
        m_patch.Apply(byteAddress, m_page.data(), bytes);
    }
    LineCommand write(m_board.line);
    write.Byte(eeprom ? UR_PROG_PAGE_EE : UR_PROG_PAGE_FL);
    AddAddress(write, byteAddress);
    AddLength(write, bytes);
    write.Data(m_page.data(), bytes);
    Send(eeprom ? Command::WriteEeprom : Command::WritePage, write, 0);
    return false;
}

bool Urboot::ReadBlock(MemoryType memory, uint32_t byteAddress, uint32_t bytes, TransferPass pass)
{
    m_readAddress = byteAddress;
    m_readPass = pass;
    SendRead(memory == MemoryType::Eeprom ? Command::ReadEeprom : Command::ReadFlash, byteAddress,
             bytes);
    return false;
}

void Urboot::Leave()
{
    if (gDebug)
    {
        m_log.Print("LeaveProgrammingMode\n");
    }
    LineCommand leave(m_board.line);
    leave.Byte(UR_LEAVE_PROGMODE);
    Send(Command::Leave, leave, 0);
}

//---------------------------------------------------------------------------------------------
// Synchronising

void Urboot::SendSyncRequest()
{
    static const uint8_t request[] = {UR_GET_SYNC, UR_EOP};
    m_board.line.SendData(request, sizeof request);
    m_pairBegun = false;
}

// Until urboot answers, the line still carries what the application sends: what makes no pair
// urboot could send is the terminal's. A pair is believed once a second answer repeats it.
SyncPeer::Answer Urboot::TakeSyncByte(uint8_t byte)
{
    if (!m_pairBegun)
    {
        m_firstByte = byte;
        m_pairBegun = true;
        return Answer::Partial;
    }
    SyncPair pair{m_firstByte, byte};
    if (!WellFormed(pair))
    {
        // The second byte may begin the answer.
        m_board.terminal.StateLog(static_cast<char>(m_firstByte));
        m_firstByte = byte;
        return Answer::Partial;
    }
    m_pairBegun = false;
    if (m_havePair && pair != m_pair)
    {
        m_board.terminal.StateLog(static_cast<char>(pair.inSync));
        m_board.terminal.StateLog(static_cast<char>(pair.ok));
        m_pair = pair;
        return Answer::None;
    }
    m_pair = pair;
    m_havePair = true;
    return Answer::Current;
}

uint32_t Urboot::SyncBacklogMs() const
{
    return m_board.line.TimeMs(2 * 4);
}

EngineReport Urboot::Asked(AskedStart::Outcome outcome)
{
    switch (outcome)
    {
    case AskedStart::Outcome::Asking:
        return EngineReport::Continue;
    case AskedStart::Outcome::Settled:
        return Synchronised();
    case AskedStart::Outcome::NeverQuiet:
        if (m_setup.window.reportSilence)
        {
            m_log.Error("The line did not fall quiet after the answer to urboot's "
                        "synchronisation request within %.1f s: taken for no bootloader. Check "
                        "that nothing else sends on the port and that the rate is right\n",
                        m_asked.WindowMs() / 1000.0);
        }
        break;
    case AskedStart::Outcome::Silent:
        if (m_setup.window.reportSilence)
        {
            m_log.Error("No urboot answered the synchronisation request (0x30 0x20) within "
                        "%.1f s. Check the port and the rate, and whether the board resets by "
                        "itself when the port opens; if it does not, press its reset button once "
                        "tarvik waits\n",
                        m_asked.WindowMs() / 1000.0);
        }
        break;
    }
    return Fail();
}

// The pair names the chip and the features; the table at the top of the flash comes next.
EngineReport Urboot::Synchronised()
{
    if (IsStk500Pair(m_pair))
    {
        if (m_setup.window.reportSilence)
        {
            m_log.Error("The bootloader answered as STK500 bootloaders do (0x14 0x10), not as "
                        "urboot: it is optiboot or another STK500 bootloader (or urboot built "
                        "for STK500). Give -s instead of --urboot\n");
        }
        return Fail();
    }
    unsigned mcuId = McuId(m_pair);
    m_features = Features(m_pair);
    m_chip = LookupDeviceByUrbootId(mcuId);
    if (gVerbose)
    {
        m_log.Print("urboot: answer 0x%02x 0x%02x, MCU id %u, features: %s\n", m_pair.inSync,
                    m_pair.ok, mcuId, FeatureText(m_features).c_str());
    }
    if (m_chip == nullptr)
    {
        if (m_setup.window.reportSilence)
        {
            m_log.Error("urboot answered for MCU id %u, a chip tarvik does not know\n", mcuId);
        }
        return Fail();
    }
    m_answered = true;
    // What a search held back until now was the application's, at the right rate.
    m_board.terminal.Release();
    m_log.Print("Bootloader detected\n");
    const char* name = m_chip->deviceInfo.name;
    if (!(m_features & UB_READ_FLASH))
    {
        m_log.Error("The urboot on the %s cannot read its flash, which tarvik needs to learn its "
                    "size and its vector and to verify what it writes\n",
                    name);
        return Fail();
    }
    if (m_features & UB_FLASH_LL_NOR)
    {
        m_log.Error("The urboot on the %s writes a page without erasing it first, which tarvik "
                    "does not do\n",
                    name);
        return Fail();
    }
    SendRead(Command::ReadTable, m_chip->deviceInfo.flashSize - kTableBytes, kTableBytes);
    return EngineReport::Continue;
}

//---------------------------------------------------------------------------------------------
// Answers

EngineReport Urboot::Fail()
{
    m_step = Step::Ended;
    m_transfer.Abandoned();
    return EngineReport::Failed;
}

EngineReport Urboot::BadAnswer(uint8_t byte, uint8_t expected)
{
    static const char* const kCommandNames[] = {"the read of urboot's table",
                                                "the chip erase",
                                                "a page write",
                                                "a flash read",
                                                "an EEPROM write",
                                                "an EEPROM read",
                                                "leaving programming mode"};
    m_log.Error("urboot: unexpected byte 0x%02x in the answer to %s, where 0x%02x was due\n", byte,
                kCommandNames[static_cast<size_t>(m_command)], expected);
    return Fail();
}

EngineReport Urboot::TakeAnswerByte(uint8_t byte)
{
    if (!m_inSyncSeen)
    {
        m_inSyncSeen = true;
        return byte == m_pair.inSync ? EngineReport::Continue : BadAnswer(byte, m_pair.inSync);
    }
    if (m_answer.size() < m_answerBytes)
    {
        m_answer.push_back(byte);
        return EngineReport::Continue;
    }
    return byte == m_pair.ok ? Answered() : BadAnswer(byte, m_pair.ok);
}

// The file's vector table gets the patch where urboot is a vector bootloader that leaves it to
// the host; a file with no jump at 0 holds no vector table to patch.
bool Urboot::PlanPatch(const UrbootTable& table)
{
    m_patch = VectorPatch();
    m_restoreVectors = false;
    if (!table.HostPatches())
    {
        return true;
    }
    m_vectorBootloader.flashSize = m_chip->deviceInfo.flashSize;
    m_vectorBootloader.bootloaderStart = m_chip->deviceInfo.flashSize - table.bytes;
    m_vectorBootloader.vector = table.vector;
    if (m_board.image == nullptr)
    {
        m_restoreVectors = true;
        return true;
    }
    const char* file = m_board.image->fileName;
    switch (m_patch.Prepare(m_vectorBootloader, m_board.image, m_board.options.force))
    {
    case VectorPatch::Plan::Patched:
        if (gVerbose)
        {
            m_log.Print("Vector patch: the reset vector points at urboot, and the application's "
                        "reset jump goes into vector %u\n",
                        table.vector);
        }
        return true;
    case VectorPatch::Plan::AlreadyPatched:
    case VectorPatch::Plan::NotTouched:
        return true;
    case VectorPatch::Plan::ResetOnly:
        m_log.Print("--force: File '%s' has no vector table: its first word makes way for the "
                    "jump to urboot, and vector %u keeps what the file has there\n",
                    file, table.vector);
        return true;
    case VectorPatch::Plan::NoResetJump:
        break;
    }
    m_log.Error("File '%s' does not begin with a vector table (0x%04x at address 0 is no jump): "
                "the %s's urboot is a vector bootloader, whose reset vector tarvik points at it, "
                "moving the application's reset jump into vector %u. Give --force to write the "
                "file all the same, its first word replaced by the jump to urboot\n",
                file, m_patch.FirstWord(), m_chip->deviceInfo.name, table.vector);
    return false;
}

// A chip erase keeps urboot silent while it erases every page below it; the run's stall time
// must not run out meanwhile.
bool Urboot::ChipEraseFits(const Target& target) const
{
    uint32_t pages = target.ApplicationEnd() / target.device.pageSize;
    return (m_features & UB_CHIP_ERASE) && pages * kPageEraseMs < m_board.options.stallMs;
}

EngineReport Urboot::TakeTable()
{
    const DeviceInfo& device = m_chip->deviceInfo;
    m_table = ReadTable(m_answer.data(), device);
    if (!m_table.valid)
    {
        const uint8_t* t = m_answer.data();
        m_log.Error("The top of the %s's flash holds no urboot table (%02x %02x %02x %02x %02x "
                    "%02x): its size and its vector are not known, so nothing was written\n",
                    device.name, t[0], t[1], t[2], t[3], t[4], t[5]);
        return Fail();
    }
    m_log.Print("Found: %s\n", device.name);
    if (gVerbose)
    {
        m_log.Print("urboot u%u.%u: %u bytes at 0x%05x, %s%s%s%s\n", m_table.major, m_table.minor,
                    m_table.bytes, device.flashSize - m_table.bytes,
                    m_table.VectorBootloader() ? "a vector bootloader" : "in the boot section",
                    (m_table.capabilities & UR_EEPROM) ? ", EEPROM" : "",
                    (m_table.capabilities & UR_HAS_CE) ? ", chip erase" : "",
                    (m_table.capabilities & UR_AUTOBAUD) ? ", autobaud" : "");
    }
    Target target = Target::Of(*m_chip);
    BootloaderAnswer answer;
    answer.text = (m_table.capabilities & UR_EEPROM) ? kWithEeprom : kWithoutEeprom;
    target.Recognise(RecogniseBootloader(ProtocolId::Urboot, answer), *m_chip);
    // Its size and version are its table's.
    target.bootloader = "urboot";
    target.bootloaderBytes = m_table.bytes;
    target.version.major = static_cast<int>(m_table.major);
    target.version.minor = static_cast<int>(m_table.minor);
    if (!m_board.options.info && !PlanPatch(m_table))
    {
        return Fail();
    }
    return PlanAndStart(target);
}

EngineReport Urboot::PlanAndStart(Target& target)
{
    const DeviceInfo& device = m_chip->deviceInfo;
    TransferJob job = TransferJobOfTheRun(m_board);
    bool chipErase = job.erase && job.image != nullptr && !job.info && ChipEraseFits(target);
    if (chipErase)
    {
        // Erased as a whole: the pages the file leaves out need not be written, its holes are
        // erased, and what earlier downloads of the run left is gone.
        job.erase = false;
        job.keepHoles = false;
        m_board.memory.ForgetAll();
    }
    PageTraits traits;
    traits.maxReadBytes = device.pageSize > kOneByteLength ? device.pageSize : kOneByteLength;
    traits.loadsAddress = false;
    // The EEPROM a byte at a time, in writes of a flash page at most (urboot takes the page into
    // its buffer, then writes byte by byte).
    PageTraits eeprom = traits;
    eeprom.pageBytes = 1;
    eeprom.maxWriteBytes = device.pageSize;
    if (!m_transfer.Plan(job, target, traits, &eeprom))
    {
        return Fail();
    }
    if (!chipErase)
    {
        m_transfer.Start();
        return EngineReport::Continue;
    }
    if (gVerbose)
    {
        m_log.Print("Chip erase: the flash below urboot is erased\n");
    }
    LineCommand erase(m_board.line);
    erase.Byte(UR_CHIP_ERASE);
    Send(Command::ChipErase, erase, 0);
    return EngineReport::Continue;
}

// A block read back is seen through the vector patch: to compare or verify, as the file has it;
// for a backup, as the application was built.
EngineReport Urboot::BlockRead()
{
    uint32_t bytes = static_cast<uint32_t>(m_answer.size());
    bool flash = m_command == Command::ReadFlash;
    if (flash && m_readPass == TransferPass::Backup && m_restoreVectors)
    {
        VectorPatch::Restore(m_vectorBootloader, m_readAddress, m_answer.data(), bytes);
    }
    else if (flash && m_readPass != TransferPass::Backup)
    {
        m_patch.Undo(m_readAddress, m_answer.data(), bytes);
    }
    return m_transfer.StepDone(m_answer.data()) ? EngineReport::Continue : Fail();
}

EngineReport Urboot::Answered()
{
    switch (m_command)
    {
    case Command::ReadTable:
        return TakeTable();
    case Command::ChipErase:
        m_transfer.Start();
        return EngineReport::Continue;
    case Command::WritePage:
    case Command::WriteEeprom:
        return m_transfer.StepDone() ? EngineReport::Continue : Fail();
    case Command::ReadFlash:
    case Command::ReadEeprom:
        return BlockRead();
    case Command::Leave:
        break;
    }
    m_log.Print("Starting...\n\n");
    m_step = Step::Ended;
    return m_transfer.Finish() ? EngineReport::Succeeded : EngineReport::Failed;
}

//---------------------------------------------------------------------------------------------
// What the reader loop sees

EngineReport Urboot::Begin()
{
    m_step = Step::Ended;
    m_answered = false;
    m_pairBegun = false;
    m_havePair = false;
    m_chip = nullptr;
    m_patch = VectorPatch();
    if (!m_board.options.HasAJob())
    {
        return EngineReport::Terminal;
    }
    m_step = Step::Asking;
    return Asked(m_asked.Begin(m_setup.window, m_board.options.waitMs, m_setup.reset));
}

EngineReport Urboot::HandleByte(uint8_t byte)
{
    switch (m_step)
    {
    case Step::Asking:
        return Asked(m_asked.HandleByte(byte));
    case Step::Commanding:
        return TakeAnswerByte(byte);
    case Step::Ended:
        break;
    }
    m_board.terminal.StateLog(static_cast<char>(byte));
    return EngineReport::Continue;
}

EngineReport Urboot::HandleTimer()
{
    return m_step == Step::Asking ? Asked(m_asked.HandleTimer()) : EngineReport::Continue;
}

EnginePhase Urboot::Phase() const
{
    switch (m_step)
    {
    case Step::Asking:
        return m_asked.Phase();
    case Step::Commanding:
        return EnginePhase::Running;
    case Step::Ended:
        break;
    }
    return EnginePhase::Ended;
}

const char* Urboot::Awaiting() const
{
    if (m_step != Step::Commanding)
    {
        return "the answer to urboot's synchronisation request";
    }
    switch (m_command)
    {
    case Command::ReadTable:
        return "urboot's table";
    case Command::ChipErase:
        return "the answer to the chip erase";
    case Command::WritePage:
        return "the answer to a page write";
    case Command::ReadFlash:
        return "a page read back";
    case Command::WriteEeprom:
        return "the answer to an EEPROM write";
    case Command::ReadEeprom:
        return "EEPROM read back";
    case Command::Leave:
        break;
    }
    return "the answer to leaving programming mode";
}

} // namespace

bool IsUrbootSyncAnswer(uint8_t inSync, uint8_t ok)
{
    SyncPair pair{inSync, ok};
    return WellFormed(pair) && !IsStk500Pair(pair) &&
           LookupDeviceByUrbootId(McuId(pair)) != nullptr;
}

std::unique_ptr<DownloadEngine> MakeUrbootEngine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new Urboot(setup));
}
