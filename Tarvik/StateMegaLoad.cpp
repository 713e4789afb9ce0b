// The MegaLoad 2.3 download engine: the bootloader describes the device in four characters,
// then takes the image page by page, answering each page with '!' (written) or '@' (again).

#include "StateMegaLoad.h"

#include <unistd.h>

#include "DownloadImage.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "ResetLine.h"
#include "SerialPort.h"
#include "Terminal.h"

// Refusals allowed over a whole download; the next one gives up.
static const uint32_t MaxRetries = 3;

static const uint8_t ExecCode = 0xFF;

static const char* const gDeviceNames[] = {"ATMega8", "ATMega16", "ATMega64", "ATMega128",
                                           "ATMega32"};
static const uint32_t gFlashSizes[] = {8192, 16384, 32768, 65536, 131072};
static const uint32_t gBootSizes[] = {256, 512, 1024, 2048, 4096, 8192};
// 'Q' to 'U': pages of 32 to 512 bytes.
static const uint32_t FirstPageShift = 5;
static const int PageShiftChoices = 5;

// What the engine reports after the byte at hand (taken once); where it stands.
static EngineReport gReport = EngineReport::Continue;
static EnginePhase gPhase = EnginePhase::Waiting;
static uint32_t gBytesConfirmed = 0;

static void EndDownload(EngineReport report)
{
    if (gPhase != EnginePhase::Ended)
    {
        gPhase = EnginePhase::Ended;
        gReport = report;
    }
}

// The character's position in the range first..first+count-1, or -1 when outside it.
static int IndexInRange(char ch, char first, int count)
{
    int index = static_cast<unsigned char>(ch) - static_cast<unsigned char>(first);
    return (index >= 0 && index < count) ? index : -1;
}

static uint8_t PageCheckByte(const uint8_t* data, uint32_t numBytes)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < numBytes; ++i)
    {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

static void SendPage(uint32_t address, const uint8_t* data, uint32_t numBytes)
{
    Log("Writing 0x%05x ... ", address);

    uint32_t pageNumber = address >> gDeviceInfo.pageShift;
    LineCommand page;
    page.Byte(static_cast<uint8_t>(pageNumber >> 8));
    page.Byte(static_cast<uint8_t>(pageNumber));
    page.Data(data, numBytes);
    page.Byte(PageCheckByte(data, numBytes));
    page.Send();
}

static void SendPageAtCursor()
{
    SendPage(CursorByteAddress(), CursorPage(), gDeviceInfo.pageSize);
}

static void SendExecCode()
{
    Log("Executing...\n");
    LineCommand exec;
    exec.Byte(ExecCode);
    exec.Byte(ExecCode);
    exec.Send();
}

static bool ImageIsWritable()
{
    if (gDownloadFileName == nullptr || gDownloadInfo == nullptr)
    {
        return false;
    }
    if (!CheckFile(gDownloadInfo, &gDeviceInfo))
    {
        return false;
    }
    if (!ImageHoldsData(gDownloadInfo))
    {
        return false;
    }
    // A segment starting inside a page would go out under the number of the page that holds
    // its first byte, shifted by its offset within that page; refuse the image instead.
    return CheckPageAlignment(gDownloadInfo, &gDeviceInfo);
}

static StatePtrProxy SendPageOrGiveUp()
{
    if (gRetryCount > MaxRetries)
    {
        // A terminal shows the refusals and the silence that follows; a scripted run's log
        // must say why it failed.
        if (gOptions.exitAfterDownload)
        {
            LogError("The bootloader refused pages %u times: giving up\n",
                     static_cast<unsigned>(gRetryCount));
        }
        EndDownload(EngineReport::Failed);
        return StatePtrProxy(nullptr);
    }
    SendPageAtCursor();
    return StateMegaAckNack;
}

static void StoreDeviceId(int index)
{
    // A description has begun: the bootloader took the answer to its prompt.
    gPhase = EnginePhase::Running;
    gDeviceInfo.name = gDeviceNames[index];
    Log("\nDeviceID: %s\n", gDeviceInfo.name);
}

static void StoreFlashSize(int index)
{
    gDeviceInfo.flashSize = gFlashSizes[index];
    Log("Flash Size: %3dk\n", static_cast<int>(gDeviceInfo.flashSize / 1024));
}

static void StoreBootSize(int index)
{
    gDeviceInfo.bootSize = gBootSizes[index];
    Log("Boot Size:  %3dk\n", static_cast<int>(gDeviceInfo.bootSize / 1024));
}

static void StorePageSize(int index)
{
    gDeviceInfo.pageShift = FirstPageShift + static_cast<uint32_t>(index);
    gDeviceInfo.pageSize = 1u << gDeviceInfo.pageShift;
    Log("Page Size:  %3d\n", static_cast<int>(gDeviceInfo.pageSize));
}

// The four characters of the device description, in the order they come: the range each is
// taken from, the label of its error line, and what it sets.
struct DescriptionItem
{
    char first;
    int count;
    const char* label;
    void (*store)(int index);
    StatePtr next;
};

static const DescriptionItem kDeviceIdItem = {'A', sizeof gDeviceNames / sizeof gDeviceNames[0],
                                              "DeviceId", StoreDeviceId, StateMegaFlashSize};
static const DescriptionItem kFlashSizeItem = {'l', sizeof gFlashSizes / sizeof gFlashSizes[0],
                                               "FlashSize", StoreFlashSize, StateMegaBootSize};
static const DescriptionItem kBootSizeItem = {'a', sizeof gBootSizes / sizeof gBootSizes[0],
                                              "BootSize", StoreBootSize, StateMegaPageSize};
static const DescriptionItem kPageSizeItem = {'Q', PageShiftChoices, "PageSize", StorePageSize,
                                              StateMegaDeviceInfoAck};

static StatePtrProxy TakeDescriptionItem(char ch, const DescriptionItem& item)
{
    int index = IndexInRange(ch, item.first, item.count);
    if (index < 0)
    {
        LogUnrecognizedChar(ch, item.label);
        EndDownload(EngineReport::Failed);
        return StatePtrProxy(nullptr);
    }
    item.store(index);
    return item.next;
}

StatePtrProxy StateMegaDeviceId(char ch)
{
    // A prompt repeated before the description is answered again.
    if (ch == '>')
    {
        SendByte('<');
        return StateMegaDeviceId;
    }
    return TakeDescriptionItem(ch, kDeviceIdItem);
}

StatePtrProxy StateMegaFlashSize(char ch)
{
    return TakeDescriptionItem(ch, kFlashSizeItem);
}

StatePtrProxy StateMegaBootSize(char ch)
{
    return TakeDescriptionItem(ch, kBootSizeItem);
}

StatePtrProxy StateMegaPageSize(char ch)
{
    return TakeDescriptionItem(ch, kPageSizeItem);
}

StatePtrProxy StateMegaDeviceInfoAck(char ch)
{
    if (ch != '!')
    {
        LogUnrecognizedChar(ch, "Ack");
        EndDownload(EngineReport::Failed);
        return StatePtrProxy(nullptr);
    }
    // The bootloader needs a moment after its '!' before it takes the first page.
    usleep(1000);

    if (!ImageIsWritable())
    {
        SendExecCode();
        // Nothing was written: a failure when a file was named, a plain start without one.
        EndDownload(gDownloadFileName != nullptr ? EngineReport::Failed : EngineReport::Terminal);
        return StatePtrProxy(nullptr);
    }
    CursorRewind();
    gRetryCount = 0;
    SendPageAtCursor();
    return StateMegaAckNack;
}

StatePtrProxy StateMegaAckNack(char ch)
{
    switch (ch)
    {
    case '!':
        Log("ok\n");
        if (!CursorAdvance(gDeviceInfo.pageSize))
        {
            SendExecCode();
            gBytesConfirmed = ImageDataBytes(gDownloadInfo);
            EndDownload(EngineReport::Succeeded);
            return StatePtrProxy(nullptr);
        }
        return SendPageOrGiveUp();
    case '@':
        LogError("*** Error *** - Retrying\n");
        ++gRetryCount;
        return SendPageOrGiveUp();
    default:
        LogError("Unexpected character received: 0x%02x while waiting for Ack/Nak\n",
                 static_cast<unsigned char>(ch));
        EndDownload(EngineReport::Failed);
        return StatePtrProxy(nullptr);
    }
}

StatePtrProxy StateDownload(char ch)
{
    if (ch == '>')
    {
        SendByte('<');
        gDeviceInfo = DeviceInfo{};
        // Answered, but a bootloader that only prompts again has not taken it: the wait for
        // the bootloader goes on until its description begins.
        gPhase = EnginePhase::Asking;
        return StateMegaDeviceId;
    }
    StateLog(ch);
    return StateDownload;
}

StatePtrProxy StartMegaLoad()
{
    gReport = EngineReport::Continue;
    gPhase = EnginePhase::Waiting;
    gBytesConfirmed = 0;
    gRetryCount = 0;
    return StateDownload;
}

const char* MegaLoadAwaiting(StatePtr state)
{
    if (state == StateMegaDeviceId)
    {
        return gPhase == EnginePhase::Asking ? "the bootloader's device description (it only "
                                               "prompted again)"
                                             : "the bootloader's device description";
    }
    if (state == StateMegaFlashSize || state == StateMegaBootSize || state == StateMegaPageSize)
    {
        return "the bootloader's device description";
    }
    if (state == StateMegaDeviceInfoAck)
    {
        return "the '!' that confirms the device description";
    }
    if (state == StateMegaAckNack)
    {
        return "the answer to a page ('!' or '@')";
    }
    return "the bootloader's '>' prompt";
}

namespace
{

class MegaLoadEngine : public DownloadEngine
{
  public:
    EngineReport Begin() override
    {
        // With --reset the lines are pulsed, and the bootloader then prompts by itself. At the
        // start of the run the port has just been opened, which resets a board without modem
        // lines; a later download resets such a board by opening its port again.
        if (gOptions.resetLine)
        {
            if (ResetBoard(gSerialPort, m_begun) == BoardReset::Lost)
            {
                return EngineReport::Failed;
            }
        }
        m_begun = true;
        m_state = StartMegaLoad();
        return EngineReport::Continue;
    }

    EngineReport HandleByte(uint8_t byte) override
    {
        m_state = m_state(static_cast<char>(byte));
        if (m_state == nullptr)
        {
            m_state = StateLog;
            EndDownload(EngineReport::Failed);
        }
        EngineReport report = gReport;
        gReport = EngineReport::Continue;
        return report;
    }

    EnginePhase Phase() const override { return gPhase; }
    const char* Awaiting() const override { return MegaLoadAwaiting(m_state); }
    uint32_t BytesConfirmed() const override { return gBytesConfirmed; }
    bool ReadsBack() const override { return false; }

  private:
    StatePtr m_state = StateLog;
    bool m_begun = false;
};

} // namespace

std::unique_ptr<DownloadEngine> MakeMegaLoadEngine()
{
    return std::unique_ptr<DownloadEngine>(new MegaLoadEngine);
}
