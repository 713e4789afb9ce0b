// The MegaLoad 2.3 download engine: the bootloader describes the device in four characters,
// then takes the image page by page, answering each page with '!' (written) or '@' (again).

#include "StateMegaLoad.h"

#include <unistd.h>

#include "DownloadImage.h"
#include "DownloadRun.h"
#include "Engine.h"
#include "Log.h"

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
    WholeCommand whole;
    SendByte(static_cast<uint8_t>(pageNumber >> 8));
    SendByte(static_cast<uint8_t>(pageNumber));
    SendData(data, numBytes);
    SendByte(PageCheckByte(data, numBytes));
}

static void SendPageAtCursor()
{
    SendPage(CursorByteAddress(), CursorPage(), gDeviceInfo.pageSize);
}

static void SendExecCode()
{
    Log("Executing...\n");
    SendByte(ExecCode);
    SendByte(ExecCode);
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
        if (gRunSettings.exitAfterDownload)
        {
            LogError("The bootloader refused pages %u times: giving up\n",
                     static_cast<unsigned>(gRetryCount));
        }
        return StatePtrProxy(nullptr);
    }
    SendPageAtCursor();
    return StateMegaAckNack;
}

StatePtrProxy StateMegaDeviceId(char ch)
{
    if (ch == '>')
    {
        SendByte('<');
        return StateMegaDeviceId;
    }
    int index = IndexInRange(ch, 'A', sizeof gDeviceNames / sizeof gDeviceNames[0]);
    if (index < 0)
    {
        LogUnrecognizedChar(ch, "DeviceId");
        return StatePtrProxy(nullptr);
    }
    gDeviceInfo.name = gDeviceNames[index];
    Log("\nDeviceID: %s\n", gDeviceInfo.name);
    return StateMegaFlashSize;
}

StatePtrProxy StateMegaFlashSize(char ch)
{
    int index = IndexInRange(ch, 'l', sizeof gFlashSizes / sizeof gFlashSizes[0]);
    if (index < 0)
    {
        LogUnrecognizedChar(ch, "FlashSize");
        return StatePtrProxy(nullptr);
    }
    gDeviceInfo.flashSize = gFlashSizes[index];
    Log("Flash Size: %3dk\n", static_cast<int>(gDeviceInfo.flashSize / 1024));
    return StateMegaBootSize;
}

StatePtrProxy StateMegaBootSize(char ch)
{
    int index = IndexInRange(ch, 'a', sizeof gBootSizes / sizeof gBootSizes[0]);
    if (index < 0)
    {
        LogUnrecognizedChar(ch, "BootSize");
        return StatePtrProxy(nullptr);
    }
    gDeviceInfo.bootSize = gBootSizes[index];
    Log("Boot Size:  %3dk\n", static_cast<int>(gDeviceInfo.bootSize / 1024));
    return StateMegaPageSize;
}

StatePtrProxy StateMegaPageSize(char ch)
{
    int index = IndexInRange(ch, 'Q', PageShiftChoices);
    if (index < 0)
    {
        LogUnrecognizedChar(ch, "PageSize");
        return StatePtrProxy(nullptr);
    }
    gDeviceInfo.pageShift = FirstPageShift + static_cast<uint32_t>(index);
    gDeviceInfo.pageSize = 1u << gDeviceInfo.pageShift;
    Log("Page Size:  %3d\n", static_cast<int>(gDeviceInfo.pageSize));
    return StateMegaDeviceInfoAck;
}

StatePtrProxy StateMegaDeviceInfoAck(char ch)
{
    if (ch != '!')
    {
        LogUnrecognizedChar(ch, "Ack");
        return StatePtrProxy(nullptr);
    }
    // The bootloader needs a moment after its '!' before it takes the first page.
    usleep(1000);

    if (!ImageIsWritable())
    {
        SendExecCode();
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
            DownloadSucceeded();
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
        return StatePtrProxy(nullptr);
    }
}

const char* MegaLoadAwaiting(StatePtr state)
{
    if (state == StateMegaDeviceId || state == StateMegaFlashSize || state == StateMegaBootSize ||
        state == StateMegaPageSize)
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
