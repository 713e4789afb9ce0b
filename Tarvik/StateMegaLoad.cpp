// The MegaLoad 2.3 download engine: the bootloader describes the device in four characters,
// then takes the image page by page, answering each page with '!' (written) or '@' (again).

#include "StateMegaLoad.h"

#include <unistd.h>

#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "BoardContext.h"
#include "BoardLog.h"
#include "Options.h"
#include "PageTransfer.h"
#include "ResetLine.h"
#include "SerialPort.h"
#include "Terminal.h"

namespace
{

// Refusals allowed over a whole download; the next one gives up.
const uint32_t MaxRetries = 3;

const uint8_t ExecCode = 0xFF;

const char* const gDeviceNames[] = {"ATMega8", "ATMega16", "ATMega64", "ATMega128", "ATMega32"};
const uint32_t gFlashSizes[] = {8192, 16384, 32768, 65536, 131072};
const uint32_t gBootSizes[] = {256, 512, 1024, 2048, 4096, 8192};
// 'Q' to 'U': pages of 32 to 512 bytes.
const uint32_t FirstPageShift = 5;
const int PageShiftChoices = 5;

// The character's position in the range first..first+count-1, or -1 when outside it.
int IndexInRange(char ch, char first, int count)
{
    int index = static_cast<unsigned char>(ch) - static_cast<unsigned char>(first);
    return (index >= 0 && index < count) ? index : -1;
}

uint8_t PageCheckByte(const uint8_t* data, uint32_t numBytes)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < numBytes; ++i)
    {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

class MegaLoadEngine : public DownloadEngine, private PageProtocol
{
  public:
    explicit MegaLoadEngine(const EngineSetup& setup) : m_setup(setup) {}

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;

    EnginePhase Phase() const override { return m_phase; }
    const char* Awaiting() const override;
    TransferCounts Counts() const override { return m_transfer.Counts(); }

  private:
    // One state per thing awaited; each takes the next character.
    using State = void (MegaLoadEngine::*)(char ch);

    void StateDownload(char ch);
    void StateMegaDeviceId(char ch);
    void StateMegaFlashSize(char ch);
    void StateMegaBootSize(char ch);
    void StateMegaPageSize(char ch);
    void StateMegaDeviceInfoAck(char ch);
    void StateMegaAckNack(char ch);

    // The four characters of the device description, in the order they come: the range each is
    // taken from, the label of its error line, and what it sets.
    struct DescriptionItem
    {
        char first;
        int count;
        const char* label;
        void (MegaLoadEngine::*store)(int index);
        State next;
    };
    void TakeDescriptionItem(char ch, const DescriptionItem& item);
    void StoreDeviceId(int index);
    void StoreFlashSize(int index);
    void StoreBootSize(int index);
    void StorePageSize(int index);

    // The flash only: the protocol's row says so, and the layer never names the EEPROM to it.
    bool LoadAddress(MemoryType, uint32_t, TransferPass) override { return true; }
    bool WriteBlock(MemoryType, uint32_t byteAddress, const uint8_t* data, uint32_t bytes) override
    {
        return WritePage(byteAddress, data, bytes);
    }
    bool ReadBlock(MemoryType, uint32_t, uint32_t, TransferPass) override { return false; }
    bool WritePage(uint32_t byteAddress, const uint8_t* data, uint32_t bytes);
    void Leave() override;

    bool ImageIsWritable();
    void SendPageOrGiveUp();
    void SendExecCode();
    void End(EngineReport report);

    EngineSetup m_setup;
    BoardContext& m_board{*m_setup.board};
    BoardLog& m_log{m_board.log};
    PageTransfer m_transfer{*this, m_log};
    State m_state = nullptr; // null: the terminal has the line
    EnginePhase m_phase = EnginePhase::Waiting;
    EngineReport m_report = EngineReport::Continue;
    DeviceInfo m_device{};
    // Pages the bootloader refused in this download.
    uint32_t m_retryCount = 0;
    // The page out, sent again when it is refused.
    uint32_t m_pageAddress = 0;
    const uint8_t* m_pageData = nullptr;
};

void MegaLoadEngine::End(EngineReport report)
{
    if (m_phase != EnginePhase::Ended)
    {
        m_phase = EnginePhase::Ended;
        m_report = report;
    }
    m_state = nullptr;
}

bool MegaLoadEngine::WritePage(uint32_t byteAddress, const uint8_t* data, uint32_t bytes)
{
    m_pageAddress = byteAddress;
    m_pageData = data;
    m_log.Print("Writing 0x%05x ... ", byteAddress);
    uint32_t pageNumber = byteAddress >> m_device.pageShift;
    LineCommand page(m_board.line);
    page.Byte(static_cast<uint8_t>(pageNumber >> 8));
    page.Byte(static_cast<uint8_t>(pageNumber));
    page.Data(data, bytes);
    page.Byte(PageCheckByte(data, bytes));
    page.Send();
    m_state = &MegaLoadEngine::StateMegaAckNack;
    return false;
}

void MegaLoadEngine::SendExecCode()
{
    m_log.Print("Executing...\n");
    LineCommand exec(m_board.line);
    exec.Byte(ExecCode);
    exec.Byte(ExecCode);
    exec.Send();
}

// Every page acknowledged: the bootloader starts the application at its execute code.
void MegaLoadEngine::Leave()
{
    SendExecCode();
    m_transfer.Finish();
    End(EngineReport::Succeeded);
}

bool MegaLoadEngine::ImageIsWritable()
{
    const FileInfo* image = m_board.image;
    if (m_board.options.programPath == nullptr || image == nullptr)
    {
        return false;
    }
    if (!CheckFile(m_log, image, &m_device) || !ImageHoldsData(image))
    {
        return false;
    }
    // The bootloader describes its own section; the file has been found to end below it.
    Target target;
    target.device = m_device;
    target.bootloader = "MegaLoad";
    target.bootloaderBytes = m_device.bootSize;
    // It cannot read: the page layer writes the holes of a page as 0xFF.
    TransferJob job = TransferJobOfTheRun(m_board);
    job.memory = nullptr;
    PageTraits traits;
    traits.readsBack = false;
    traits.loadsAddress = false;
    traits.marks = false;
    return m_transfer.Plan(job, target, traits);
}

void MegaLoadEngine::SendPageOrGiveUp()
{
    if (m_retryCount > MaxRetries)
    {
        // A terminal shows the refusals and the silence that follows; a scripted run's log must
        // say why it failed.
        if (m_board.options.exitAfterDownload)
        {
            m_log.Error("The bootloader refused pages %u times: giving up\n",
                        static_cast<unsigned>(m_retryCount));
        }
        End(EngineReport::Failed);
        return;
    }
    WritePage(m_pageAddress, m_pageData, m_device.pageSize);
}

void MegaLoadEngine::StoreDeviceId(int index)
{
    // A description has begun: the bootloader took the answer to its prompt.
    m_phase = EnginePhase::Running;
    m_device.name = gDeviceNames[index];
    m_log.Print("\nDeviceID: %s\n", m_device.name);
}

void MegaLoadEngine::StoreFlashSize(int index)
{
    m_device.flashSize = gFlashSizes[index];
    m_log.Print("Flash Size: %3dk\n", static_cast<int>(m_device.flashSize / 1024));
}

void MegaLoadEngine::StoreBootSize(int index)
{
    m_device.bootSize = gBootSizes[index];
    m_log.Print("Boot Size:  %3dk\n", static_cast<int>(m_device.bootSize / 1024));
}

void MegaLoadEngine::StorePageSize(int index)
{
    m_device.pageShift = FirstPageShift + static_cast<uint32_t>(index);
    m_device.pageSize = 1u << m_device.pageShift;
    m_log.Print("Page Size:  %3d\n", static_cast<int>(m_device.pageSize));
}

void MegaLoadEngine::TakeDescriptionItem(char ch, const DescriptionItem& item)
{
    int index = IndexInRange(ch, item.first, item.count);
    if (index < 0)
    {
        m_board.terminal.LogUnrecognizedChar(ch, item.label);
        End(EngineReport::Failed);
        return;
    }
    (this->*item.store)(index);
    m_state = item.next;
}

void MegaLoadEngine::StateMegaDeviceId(char ch)
{
    // A prompt repeated before the description is answered again.
    if (ch == '>')
    {
        m_board.line.SendByte('<');
        return;
    }
    TakeDescriptionItem(ch, {'A', sizeof gDeviceNames / sizeof gDeviceNames[0], "DeviceId",
                             &MegaLoadEngine::StoreDeviceId, &MegaLoadEngine::StateMegaFlashSize});
}

void MegaLoadEngine::StateMegaFlashSize(char ch)
{
    TakeDescriptionItem(ch, {'l', sizeof gFlashSizes / sizeof gFlashSizes[0], "FlashSize",
                             &MegaLoadEngine::StoreFlashSize, &MegaLoadEngine::StateMegaBootSize});
}

void MegaLoadEngine::StateMegaBootSize(char ch)
{
    TakeDescriptionItem(ch, {'a', sizeof gBootSizes / sizeof gBootSizes[0], "BootSize",
                             &MegaLoadEngine::StoreBootSize, &MegaLoadEngine::StateMegaPageSize});
}

void MegaLoadEngine::StateMegaPageSize(char ch)
{
    TakeDescriptionItem(ch, {'Q', PageShiftChoices, "PageSize", &MegaLoadEngine::StorePageSize,
                             &MegaLoadEngine::StateMegaDeviceInfoAck});
}

void MegaLoadEngine::StateMegaDeviceInfoAck(char ch)
{
    if (ch != '!')
    {
        m_board.terminal.LogUnrecognizedChar(ch, "Ack");
        End(EngineReport::Failed);
        return;
    }
    // The bootloader needs a moment after its '!' before it takes the first page.
    usleep(1000);

    if (!ImageIsWritable())
    {
        SendExecCode();
        // Nothing was written: a failure when a file was named, a plain start without one.
        End(m_board.options.programPath != nullptr ? EngineReport::Failed : EngineReport::Terminal);
        return;
    }
    m_retryCount = 0;
    m_transfer.Start();
}

void MegaLoadEngine::StateMegaAckNack(char ch)
{
    switch (ch)
    {
    case '!':
        m_log.Print("ok\n");
        m_transfer.StepDone();
        return;
    case '@':
        m_log.Error("*** Error *** - Retrying\n");
        ++m_retryCount;
        SendPageOrGiveUp();
        return;
    default:
        m_log.Error("Unexpected character received: 0x%02x while waiting for Ack/Nak\n",
                    static_cast<unsigned char>(ch));
        End(EngineReport::Failed);
        return;
    }
}

void MegaLoadEngine::StateDownload(char ch)
{
    if (ch == '>')
    {
        m_board.line.SendByte('<');
        m_device = DeviceInfo{};
        // Answered, but a bootloader that only prompts again has not taken it: the wait for the
        // bootloader goes on until its description begins.
        m_phase = EnginePhase::Asking;
        m_state = &MegaLoadEngine::StateMegaDeviceId;
        return;
    }
    m_board.terminal.StateLog(ch);
}

EngineReport MegaLoadEngine::Begin()
{
    // With --reset the board has just been reset (ResetStrategy.h), and the bootloader then
    // prompts by itself.
    m_report = EngineReport::Continue;
    m_phase = EnginePhase::Waiting;
    m_retryCount = 0;
    m_state = &MegaLoadEngine::StateDownload;
    return EngineReport::Continue;
}

EngineReport MegaLoadEngine::HandleByte(uint8_t byte)
{
    if (m_state == nullptr)
    {
        m_board.terminal.StateLog(static_cast<char>(byte));
    }
    else
    {
        (this->*m_state)(static_cast<char>(byte));
    }
    EngineReport report = m_report;
    m_report = EngineReport::Continue;
    return report;
}

const char* MegaLoadEngine::Awaiting() const
{
    if (m_state == &MegaLoadEngine::StateMegaDeviceId)
    {
        return m_phase == EnginePhase::Asking ? "the bootloader's device description (it only "
                                                "prompted again)"
                                              : "the bootloader's device description";
    }
    if (m_state == &MegaLoadEngine::StateMegaFlashSize ||
        m_state == &MegaLoadEngine::StateMegaBootSize ||
        m_state == &MegaLoadEngine::StateMegaPageSize)
    {
        return "the bootloader's device description";
    }
    if (m_state == &MegaLoadEngine::StateMegaDeviceInfoAck)
    {
        return "the '!' that confirms the device description";
    }
    if (m_state == &MegaLoadEngine::StateMegaAckNack)
    {
        return "the answer to a page ('!' or '@')";
    }
    return "the bootloader's '>' prompt";
}

} // namespace

std::unique_ptr<DownloadEngine> MakeMegaLoadEngine(const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new MegaLoadEngine(setup));
}
