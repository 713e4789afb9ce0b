// The STK500 download engine: state functions fed one received byte at a time by the reader
// thread. It waits for the bootloader's 0x00 (or, for bootloaders that never announce
// themselves, asks for synchronisation until one answers), identifies the device by its
// signature, writes the image page by page, reads every page back, and leaves programming
// mode.

#include "StateSTK500.h"

#include <cstring>

#include "DownloadImage.h"
#include "DownloadRun.h"
#include "Engine.h"
#include "Log.h"
#include "ReadFile.h"
#include "stk500-command.h"

const DeviceMap gDeviceMap[] = {
    {{0x1E, 0x92, 0x05}, {"ATMega48", 4096, 4096, 64, 6}},
    {{0x1E, 0x93, 0x07}, {"ATMega8", 8192, 2048, 64, 6}},
    {{0x1E, 0x93, 0x0A}, {"ATMega88", 8192, 2048, 64, 6}},
    {{0x1E, 0x94, 0x03}, {"ATMega16", 16384, 2048, 128, 7}},
    {{0x1E, 0x94, 0x06}, {"ATMega168", 16384, 2048, 128, 7}},
    {{0x1E, 0x94, 0x05}, {"ATMega169", 16384, 2048, 128, 7}},
    {{0x1E, 0x95, 0x02}, {"ATMega32", 32768, 4096, 128, 7}},
    {{0x1E, 0x96, 0x02}, {"ATMega64", 65536, 8192, 256, 8}},
    {{0x1E, 0x97, 0x02}, {"ATMega128", 131072, 8192, 256, 8}},
    // The chips of the boards that carry stock bootloaders. Signatures, flash and page sizes
    // as avrdude's configuration gives them; the boot size is the largest boot section.
    {{0x1E, 0x95, 0x0F}, {"ATMega328P", 32768, 4096, 128, 7}},
    {{0x1E, 0x95, 0x14}, {"ATMega328", 32768, 4096, 128, 7}},
    {{0x1E, 0x95, 0x16}, {"ATMega328PB", 32768, 4096, 128, 7}},
    {{0x1E, 0x94, 0x0B}, {"ATMega168P/PA", 16384, 2048, 128, 7}},
    {{0x1E, 0x93, 0x0F}, {"ATMega88P/PA", 8192, 2048, 64, 6}},
    {{0x1E, 0x92, 0x0A}, {"ATMega48P/PA", 4096, 4096, 64, 6}},
    {{0x1E, 0x95, 0x08}, {"ATMega324P", 32768, 4096, 128, 7}},
    {{0x1E, 0x95, 0x11}, {"ATMega324PA", 32768, 4096, 128, 7}},
    {{0x1E, 0x96, 0x0A}, {"ATMega644P/PA", 65536, 8192, 256, 8}},
    {{0x1E, 0x97, 0x06}, {"ATMega1284", 131072, 8192, 256, 8}},
    {{0x1E, 0x97, 0x05}, {"ATMega1284P", 131072, 8192, 256, 8}},
};

const size_t gNumDeviceMapEntries = sizeof(gDeviceMap) / sizeof(gDeviceMap[0]);

enum
{
    PACKET_DATA_SIZE = 512
};

static Stk500State_t gState = eIDLE;
// Started by StartSTK500Sync: the bootloader is asked, not awaited.
static bool gActiveSync = false;
static PacketState_t gPacketState = ePacketLogging;
static size_t gPacketSizeExpected = 0;
static size_t gPacketSize = 0;
static uint8_t gPacketData[PACKET_DATA_SIZE];
static uint8_t gHwVer = 0;
static uint8_t gSwMajor = 0;
static uint8_t gSwMinor = 0;
static uint8_t gSignature[3];

static StatePtrProxy StateProcessChar(char ch);
static StatePtrProxy StateAfterStart(char ch);

//---------------------------------------------------------------------------------------------
// Command senders

static void AwaitResponse(size_t dataBytes)
{
    gPacketState = WaitingForINSYNC;
    gPacketSizeExpected = dataBytes;
}

static void GetSync()
{
    static const uint8_t cmd[] = {Cmnd_STK_GET_SYNC, Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

static void GetParam(uint8_t param)
{
    if (gDebug)
    {
        Log("GetParam( 0x%02x )\n", param);
    }
    const uint8_t cmd[] = {Cmnd_STK_GET_PARAMETER, param, Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(1);
}

static void GetSignature()
{
    if (gDebug)
    {
        Log("GetSignature\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_READ_SIGN, Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(sizeof(gSignature));
}

static void EnterProgrammingMode()
{
    if (gDebug)
    {
        Log("EnterProgrammingMode\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_ENTER_PROGMODE, Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

// loadAddr is a word address, sent low byte first.
static void SetLoadAddress(uint16_t loadAddr)
{
    if (gDebug)
    {
        Log("SetLoadAddress: 0x%04x\n", loadAddr);
    }
    const uint8_t cmd[] = {Cmnd_STK_LOAD_ADDRESS, static_cast<uint8_t>(loadAddr & 0xFF),
                           static_cast<uint8_t>(loadAddr >> 8), Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

static void ProgramPage(const uint8_t* pageData, uint32_t pageSizeBytes)
{
    if (gDebug)
    {
        Log("ProgramPage: %d bytes\n", static_cast<int>(pageSizeBytes));
    }
    const uint8_t head[] = {Cmnd_STK_PROG_PAGE, static_cast<uint8_t>((pageSizeBytes >> 8) & 0xFF),
                            static_cast<uint8_t>(pageSizeBytes & 0xFF), STK_MEMTYPE_FLASH};
    WholeCommand whole;
    SendData(head, sizeof(head));
    SendData(pageData, pageSizeBytes);
    SendByte(Sync_CRC_EOP);
    AwaitResponse(0);
}

static void ReadPage(uint32_t pageSizeBytes)
{
    if (gDebug)
    {
        Log("ReadPage: %d bytes\n", static_cast<int>(pageSizeBytes));
    }
    const uint8_t cmd[] = {Cmnd_STK_READ_PAGE, static_cast<uint8_t>((pageSizeBytes >> 8) & 0xFF),
                           static_cast<uint8_t>(pageSizeBytes & 0xFF), STK_MEMTYPE_FLASH,
                           Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(pageSizeBytes);
}

static void LeaveProgrammingMode()
{
    if (gDebug)
    {
        Log("LeaveProgrammingMode\n");
    }
    static const uint8_t cmd[] = {Cmnd_STK_LEAVE_PROGMODE, Sync_CRC_EOP};
    SendData(cmd, sizeof(cmd));
    AwaitResponse(0);
}

//---------------------------------------------------------------------------------------------
// The page at the download cursor, on the wire

// The device map's largest flash is 128 KiB, so 16 bits of word address cover it exactly.
static void SendCursorLoadAddress()
{
    SetLoadAddress(static_cast<uint16_t>(CursorByteAddress() >> 1));
}

//---------------------------------------------------------------------------------------------
// Checks made once the device is known, before programming mode is entered

// Ends the engine before programming mode is entered: ExpectOk sees the step and hands the
// line to the logging state.
static void StopBeforeProgramming()
{
    LogError("Switching to logging mode\n");
    gState = FINISHED;
}

static const DeviceMap* LookupDevice(const uint8_t* signature)
{
    for (size_t i = 0; i < gNumDeviceMapEntries; i++)
    {
        if (memcmp(gDeviceMap[i].signature, signature, sizeof(gDeviceMap[i].signature)) == 0)
        {
            return &gDeviceMap[i];
        }
    }
    return nullptr;
}

// An AVR signature's middle byte tells its flash size: 0x9N has 2^N KiB. From 0x98 on (256
// KiB) the flash reaches past what the 16-bit word address of a load address can name, so
// such a chip is not merely missing from the map: it cannot be downloaded this way at all.
static void ReportUnknownSignature(const uint8_t* signature)
{
    bool atmel = signature[0] == 0x1E;
    unsigned sizeCode = signature[1];
    if (atmel && sizeCode >= 0x98 && sizeCode <= 0x9B)
    {
        LogError("Device signature %02x %02x %02x: a chip with %u KiB of flash. Its flash "
                 "reaches past the 128 KiB that the 16-bit word address of this protocol can "
                 "name, so it cannot be downloaded with it\n",
                 signature[0], signature[1], signature[2], 1u << (sizeCode - 0x90));
        return;
    }
    LogError("Unknown device signature: %02x %02x %02x\n", signature[0], signature[1],
             signature[2]);
}

static bool ImageHasPages()
{
    if (gDownloadInfo == nullptr || !ImageHoldsData(gDownloadInfo))
    {
        LogError("File '%s' holds no data to download\n", gDownloadFileName);
        return false;
    }
    return true;
}

static bool ImageSuitsDevice()
{
    return ImageHasPages() && CheckFlashFit(gDownloadInfo, &gDeviceInfo) &&
           CheckPageAlignment(gDownloadInfo, &gDeviceInfo);
}

//---------------------------------------------------------------------------------------------
// Response handling

static void HandleSignature(const uint8_t* packetData)
{
    memcpy(gSignature, packetData, sizeof(gSignature));
    if (gVerbose)
    {
        Log("Signature: %02x %02x %02x\n", gSignature[0], gSignature[1], gSignature[2]);
    }
    const DeviceMap* row = LookupDevice(gSignature);
    if (row == nullptr)
    {
        ReportUnknownSignature(gSignature);
        StopBeforeProgramming();
        return;
    }
    gDeviceInfo = row->deviceInfo;
    Log("Found: %s\n", gDeviceInfo.name);
    if (!ImageSuitsDevice())
    {
        StopBeforeProgramming();
        return;
    }
    EnterProgrammingMode();
    gState = ENTER_PGM_MODE_RSP;
}

static void HandlePageWritten()
{
    if (CursorAdvance(gDeviceInfo.pageSize))
    {
        SendCursorLoadAddress();
        gState = LOAD_WRITE_ADDR_RSP;
        return;
    }
    Log("\n  Verifying - ");
    CursorRewind();
    SendCursorLoadAddress();
    gState = LOAD_READ_ADDR_RSP;
}

static void HandlePageRead(const uint8_t* packetData)
{
    if (memcmp(packetData, CursorPage(), gDeviceInfo.pageSize) != 0)
    {
        LogError("Verify failed at 0x%04x\n", static_cast<unsigned>(CursorByteAddress()));
        gState = LOGGING;
        DownloadFailed();
        return;
    }
    if (CursorAdvance(gDeviceInfo.pageSize))
    {
        SendCursorLoadAddress();
        gState = LOAD_READ_ADDR_RSP;
        return;
    }
    Log("\n\n");
    LeaveProgrammingMode();
    gState = LEAVE_PGM_MODE_RSP;
}

// One "#" per page and pass, around the command that writes or reads the page. The
// bootloader waits for that command while the mark is written, and a console can take tens
// of microseconds per write; without traces nothing else is logged in between, so the mark
// follows the command and the log reads the same. With traces it keeps its place before the
// command's own trace lines.
static void SendPageCommandWithMark(void (*sendCommand)())
{
    if (gDebug)
    {
        Log("#");
    }
    sendCommand();
    if (!gDebug)
    {
        Log("#");
    }
}

static void SendProgramPage()
{
    ProgramPage(CursorPage(), gDeviceInfo.pageSize);
}

static void SendReadPage()
{
    ReadPage(gDeviceInfo.pageSize);
}

// A bootloader that announces itself does so again when the target restarts, and that 0x00
// is the sign that it did. One that does not (the actively synchronised kind) starts the
// application once it has answered, so the answer is all there is to wait for.
static void HandleLeftProgramming()
{
    if (!gActiveSync)
    {
        gState = RESTART;
        return;
    }
    Log("Starting...\n\n");
    DownloadSucceeded();
    gState = FINISHED;
}

static void ProcessPacket(const uint8_t* packetData, size_t packetSize)
{
    if (gDebug)
    {
        Log("ProcessPacket: packetSize:%d gState:%d\n", static_cast<int>(packetSize),
            static_cast<int>(gState));
    }
    switch (gState)
    {
    case SYNCING_RSP:
        CancelEngineTimer();
        GetParam(Parm_STK_HW_VER);
        gState = GET_PARAM_HW_VER_RSP;
        break;
    case GET_PARAM_HW_VER_RSP:
        gHwVer = packetData[0];
        if (gVerbose)
        {
            Log("HW Ver: 0x%02x\n", gHwVer);
        }
        GetParam(Parm_STK_SW_MAJOR);
        gState = GET_PARAM_SW_MAJOR_RSP;
        break;
    case GET_PARAM_SW_MAJOR_RSP:
        gSwMajor = packetData[0];
        if (gVerbose)
        {
            Log("SW Major: 0x%02x\n", gSwMajor);
        }
        GetParam(Parm_STK_SW_MINOR);
        gState = GET_PARAM_SW_MINOR_RSP;
        break;
    case GET_PARAM_SW_MINOR_RSP:
        gSwMinor = packetData[0];
        if (gVerbose)
        {
            Log("SW Minor: 0x%02x\n", gSwMinor);
        }
        GetSignature();
        gState = GET_SIGNATURE_RSP;
        break;
    case GET_SIGNATURE_RSP:
        HandleSignature(packetData);
        break;
    case ENTER_PGM_MODE_RSP:
        CursorRewind();
        Log("\nProgramming - ");
        SendCursorLoadAddress();
        gState = LOAD_WRITE_ADDR_RSP;
        break;
    case LOAD_WRITE_ADDR_RSP:
        SendPageCommandWithMark(SendProgramPage);
        gState = WRITE_PAGE_RSP;
        break;
    case WRITE_PAGE_RSP:
        HandlePageWritten();
        break;
    case LOAD_READ_ADDR_RSP:
        SendPageCommandWithMark(SendReadPage);
        gState = VERIFY_PAGE_RSP;
        break;
    case VERIFY_PAGE_RSP:
        HandlePageRead(packetData);
        break;
    case LEAVE_PGM_MODE_RSP:
        HandleLeftProgramming();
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

static StatePtrProxy FramingError(const char* where, uint8_t byte)
{
    LogError("%s: unexpected character received: 0x%02x\n", where, byte);
    LogError("Switching to logging mode\n");
    return StateLog;
}

static StatePtrProxy WaitForBootloader(char ch)
{
    if (ch != 0)
    {
        // Until the bootloader announces itself the line is a terminal.
        StateLog(ch);
        return StateProcessChar;
    }
    Log("Bootloader detected\n");
    DownloadStarted();
    GetSync();
    gState = SYNCING_RSP;
    return StateProcessChar;
}

static StatePtrProxy ExpectInSync(uint8_t byte)
{
    if (byte == Resp_STK_INSYNC)
    {
        gPacketSize = 0;
        gPacketState = gPacketSizeExpected > 0 ? CollectingPacketData : WaitingForOK;
        return StateProcessChar;
    }
    if (byte == 0x00 && gState == RESTART)
    {
        Log("Starting...\n\n");
        DownloadSucceeded();
        return StateLog;
    }
    return FramingError("InSync", byte);
}

static StatePtrProxy CollectData(uint8_t byte)
{
    if (gPacketSize < gPacketSizeExpected && gPacketSize < sizeof(gPacketData))
    {
        gPacketData[gPacketSize++] = byte;
    }
    if (gPacketSize >= gPacketSizeExpected)
    {
        gPacketState = WaitingForOK;
    }
    return StateProcessChar;
}

static StatePtrProxy ExpectOk(uint8_t byte)
{
    if (byte != Resp_STK_OK)
    {
        return FramingError("WaitingForOK", byte);
    }
    ProcessPacket(gPacketData, gPacketSize);
    gPacketState = WaitingForINSYNC;
    if (gState != FINISHED)
    {
        return StateProcessChar;
    }
    return gActiveSync ? StatePtrProxy(StateAfterStart) : StatePtrProxy(StateLog);
}

static StatePtrProxy StateProcessChar(char ch)
{
    uint8_t byte = static_cast<uint8_t>(ch);
    switch (gPacketState)
    {
    case ePacketLogging:
        return WaitForBootloader(ch);
    case WaitingForINSYNC:
        return ExpectInSync(byte);
    case CollectingPacketData:
        return CollectData(byte);
    case WaitingForOK:
        return ExpectOk(byte);
    }
    return StateLog;
}

//---------------------------------------------------------------------------------------------
// Active synchronisation, for bootloaders that do not announce themselves

// Often enough that a bootloader's short window after a reset is met at once; the command is
// two bytes, so even at 9600 Bd the line stays mostly free.
static const uint32_t kSyncIntervalMs = 25;
// Once one synchronisation has been answered, the answers to the others sent before it
// (a bootloader that wakes up with several of them waiting answers each one) must all be in
// before the one that counts is sent: the line has to be quiet for this long, plus the time
// a backlog of answers takes on the wire, but no longer than the cap.
static const uint32_t kSettleQuietMs = 20;
static const uint32_t kSettleCapMs = 500;

static uint64_t gSyncDeadline = 0;
static uint64_t gSettleDeadline = 0;
// A 0x14 seen while synchronising: an answer if a 0x10 follows.
static bool gSawInSync = false;
static bool gSyncAnswered = false;
// How long the request sent after the line settled may go unanswered before the engine goes
// back to asking at its interval (a bootloader that restarted meanwhile has not heard it).
static const uint32_t kFinalSyncMs = 300;

static StatePtrProxy StateSyncing(char ch);
static StatePtrProxy StateSettling(char ch);

static StatePtrProxy SyncWindowOver()
{
    LogError("No bootloader answered the synchronisation request (0x30 0x20, sent every %u ms "
             "for %.1f s). Check the port and the rate, and whether the board resets by "
             "itself when the port opens; if it does not, press its reset button once tarvik "
             "waits\n",
             static_cast<unsigned>(kSyncIntervalMs), gRunSettings.waitMs / 1000.0);
    DownloadFailed();
    return StateLog;
}

static StatePtrProxy ResendSync()
{
    if (NowMs() >= gSyncDeadline)
    {
        return SyncWindowOver();
    }
    GetSync();
    ArmEngineTimer(kSyncIntervalMs, ResendSync);
    return StateSyncing;
}

static StatePtrProxy FinalSyncUnanswered()
{
    gSawInSync = false;
    return ResendSync();
}

// The line has been quiet: every stale answer is in, so the next answer is to this request.
static StatePtrProxy SettledSync()
{
    GetSync();
    gState = SYNCING_RSP;
    ArmEngineTimer(kFinalSyncMs, FinalSyncUnanswered);
    return StateProcessChar;
}

static uint32_t SettleQuietMs()
{
    // A backlog of one answer per request sent since the window opened.
    return kSettleQuietMs + LineTimeMs(2 * 4);
}

static StatePtrProxy StateSettling(char /*ch*/)
{
    uint64_t now = NowMs();
    if (now >= gSettleDeadline)
    {
        return SettledSync();
    }
    uint32_t quiet = SettleQuietMs();
    uint32_t left = uint32_t(gSettleDeadline - now);
    ArmEngineTimer(quiet < left ? quiet : left, SettledSync);
    return StateSettling;
}

static StatePtrProxy AnsweredSync()
{
    if (!gSyncAnswered)
    {
        gSyncAnswered = true;
        Log("Bootloader detected\n");
    }
    DownloadStarted();
    gSettleDeadline = NowMs() + kSettleCapMs;
    ArmEngineTimer(SettleQuietMs(), SettledSync);
    return StateSettling;
}

// Until the bootloader answers, the line still carries whatever the application sends: it
// is shown as terminal text, an announcing bootloader's 0x00 aside.
static StatePtrProxy StateSyncing(char ch)
{
    uint8_t byte = static_cast<uint8_t>(ch);
    if (gSawInSync)
    {
        gSawInSync = false;
        if (byte == Resp_STK_OK)
        {
            return AnsweredSync();
        }
        StateLog(static_cast<char>(Resp_STK_INSYNC));
    }
    if (byte == Resp_STK_INSYNC)
    {
        gSawInSync = true;
    }
    else if (byte != 0x00)
    {
        StateLog(ch);
    }
    return StateSyncing;
}

// The target runs the application now. An announcing bootloader sends its 0x00 as it
// restarts; that byte is not the application's.
static StatePtrProxy StateAfterStart(char ch)
{
    if (ch != 0)
    {
        StateLog(ch);
    }
    return StateLog;
}

StatePtrProxy StartSTK500Sync()
{
    StatePtrProxy first = StartSTK500();
    if (first.m_statePtr != StateProcessChar)
    {
        return first;
    }
    gActiveSync = true;
    gSawInSync = false;
    gSyncAnswered = false;
    gSyncDeadline = NowMs() + gRunSettings.waitMs;
    gState = SYNCING_RSP;
    GetSync();
    ArmEngineTimer(kSyncIntervalMs, ResendSync);
    return StateSyncing;
}

const char* Stk500Awaiting()
{
    switch (gState)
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
        return "the answer to a load address";
    case WRITE_PAGE_RSP:
        return "the answer to a page write";
    case VERIFY_PAGE_RSP:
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

StatePtrProxy StartSTK500()
{
    if (gDebug)
    {
        Log("StartSTK500\n");
    }
    if (gDownloadFileName == nullptr)
    {
        return StateLog;
    }
    gState = eIDLE;
    gActiveSync = false;
    gPacketState = ePacketLogging;
    gPacketSizeExpected = 0;
    gPacketSize = 0;
    return StateProcessChar;
}
