// The STK500 download engine: state functions fed one received byte at a time by the reader
// thread. It waits for the bootloader's 0x00 (or is handed a bootloader that the active
// synchronisation found), identifies the device by its signature, writes the image page by
// page, reads every page back, and leaves programming mode.

#include "StateSTK500.h"

#include <cstring>

#include "Clock.h"
#include "DownloadImage.h"
#include "FlashBackup.h"
#include "LineSend.h"
#include "Log.h"
#include "Options.h"
#include "PagePlan.h"
#include "ReadFile.h"
#include "Terminal.h"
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
    // The older Mega's chips: 128 KiB, which the 16-bit word address still reaches.
    {{0x1E, 0x97, 0x03}, {"ATMega1280", 131072, 8192, 256, 8}},
    {{0x1E, 0x97, 0x04}, {"ATMega1281", 131072, 8192, 256, 8}},
};

const size_t gNumDeviceMapEntries = sizeof(gDeviceMap) / sizeof(gDeviceMap[0]);

enum
{
    PACKET_DATA_SIZE = 512
};

static Stk500State_t gState = eIDLE;
// Handed over by the active synchronisation: the bootloader was asked, not awaited.
static bool gActiveSync = false;
static PacketState_t gPacketState = ePacketLogging;
static size_t gPacketSizeExpected = 0;
static size_t gPacketSize = 0;
static uint8_t gPacketData[PACKET_DATA_SIZE];
static uint8_t gHwVer = 0;
static uint8_t gSwMajor = 0;
static uint8_t gSwMinor = 0;
static uint8_t gSignature[3];

// What the engine reports after the byte or timer at hand (taken once), and whether the result
// has been reported.
static EngineReport gReport = EngineReport::Continue;
static bool gEnded = false;
static uint32_t gBytesConfirmed = 0;
// With --exit or --watch: how long a target that has left programming mode may take to announce
// its restart before its start counts without the announcement.
static Deadline gRestartGrace;
static const uint32_t kRestartGraceMs = 500;
static uint32_t gBytesWritten = 0;
// The byte that ended the download is the application's, shown once the result is taken.
static bool gEndingByteIsTerminals = false;

// The page passes: the plan's page at hand and how many pages the read that is out covers.
static size_t gPlanIndex = 0;
static size_t gRunPages = 0;
// Reads of this many bytes on the stock-board line.
static const uint32_t kLargeReadBytes = 256;

// --read: how far the flash is read, and the read that is out.
static uint32_t gBackupEnd = 0;
static uint32_t gBackupAddr = 0;
static uint32_t gBackupChunk = 0;
static bool gBackupFailed = false;

static StatePtrProxy StateProcessChar(char ch);
static StatePtrProxy StateAfterStart(char ch);

//---------------------------------------------------------------------------------------------
// Command senders. Each command is gathered into one write; the page passes of the stock-board
// mode send a load address and the page command that follows it together (see below).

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
static void AddLoadAddress(LineCommand& command, uint16_t loadAddr)
{
    if (gDebug)
    {
        Log("SetLoadAddress: 0x%04x\n", loadAddr);
    }
    const uint8_t cmd[] = {Cmnd_STK_LOAD_ADDRESS, static_cast<uint8_t>(loadAddr & 0xFF),
                           static_cast<uint8_t>(loadAddr >> 8), Sync_CRC_EOP};
    command.Data(cmd, sizeof(cmd));
}

// The whole command in one write, traced in its three parts.
static void AddProgramPage(LineCommand& command, const uint8_t* pageData, uint32_t pageSizeBytes)
{
    if (gDebug)
    {
        Log("ProgramPage: %d bytes\n", static_cast<int>(pageSizeBytes));
    }
    const uint8_t head[] = {Cmnd_STK_PROG_PAGE, static_cast<uint8_t>((pageSizeBytes >> 8) & 0xFF),
                            static_cast<uint8_t>(pageSizeBytes & 0xFF), STK_MEMTYPE_FLASH};
    command.Data(head, sizeof(head));
    command.Data(pageData, pageSizeBytes);
    command.Byte(Sync_CRC_EOP);
}

static void AddReadPage(LineCommand& command, uint32_t pageSizeBytes)
{
    if (gDebug)
    {
        Log("ReadPage: %d bytes\n", static_cast<int>(pageSizeBytes));
    }
    const uint8_t cmd[] = {Cmnd_STK_READ_PAGE, static_cast<uint8_t>((pageSizeBytes >> 8) & 0xFF),
                           static_cast<uint8_t>(pageSizeBytes & 0xFF), STK_MEMTYPE_FLASH,
                           Sync_CRC_EOP};
    command.Data(cmd, sizeof(cmd));
}

static void SetLoadAddress(uint16_t loadAddr)
{
    LineCommand command;
    AddLoadAddress(command, loadAddr);
    command.Send();
    AwaitResponse(0);
}

static void ProgramPage(const uint8_t* pageData, uint32_t pageSizeBytes)
{
    LineCommand command;
    AddProgramPage(command, pageData, pageSizeBytes);
    command.Send();
    AwaitResponse(0);
}

static void ReadPage(uint32_t pageSizeBytes)
{
    LineCommand command;
    AddReadPage(command, pageSizeBytes);
    command.Send();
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
// How the download ends

static void EndDownload(EngineReport report)
{
    if (!gEnded)
    {
        gEnded = true;
        gReport = report;
        // Pages written but not confirmed may hold anything now.
        if (report != EngineReport::Succeeded)
        {
            PlanForget();
        }
    }
    gRestartGrace.Cancel();
}

// A run that is about to end by its result needs only the first reason.
static void LogSwitchingToLogging()
{
    if (!gOptions.exitAfterDownload)
    {
        LogError("Switching to logging mode\n");
    }
}

// Runs that act on the download's result (ending, or waiting for the next change) take a
// verified download whose target starts without announcing it as the success it is.
static bool RunEndsOrRepeats()
{
    return gOptions.exitAfterDownload || gOptions.watchFile;
}

static void TargetStarted()
{
    Log("Starting...\n\n");
    gState = FINISHED;
    if (gBackupFailed)
    {
        EndDownload(EngineReport::Failed);
        return;
    }
    if (gOptions.readPath == nullptr)
    {
        gBytesConfirmed = PlanDataBytes(PAGE_WRITE | PAGE_EQUAL);
        gBytesWritten = PlanDataBytes(PAGE_WRITE);
        PlanRememberConfirmed();
    }
    EndDownload(EngineReport::Succeeded);
}

//---------------------------------------------------------------------------------------------
// Checks made once the device is known, before programming mode is entered

// Ends the engine before programming mode is entered: ExpectOk sees the step and hands the
// line to the logging state.
static void StopBeforeProgramming()
{
    LogSwitchingToLogging();
    gState = FINISHED;
    EndDownload(EngineReport::Failed);
}

const DeviceMap* LookupDevice(const uint8_t* signature)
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
                 "name, so it cannot be downloaded with it; its bootloader is reached with "
                 "--stk500v2\n",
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
    if (gOptions.readPath != nullptr)
    {
        gBackupEnd = BackupReach();
        return gBackupEnd != 0;
    }
    return ImageHasPages() && CheckFlashFit(gDownloadInfo, &gDeviceInfo) &&
           CheckPageAlignment(gDownloadInfo, &gDeviceInfo) &&
           PlanPages(gDeviceInfo, gOptions.skipSame);
}

//---------------------------------------------------------------------------------------------
// The page passes
//
// The plan (PagePlan.h) says what becomes of each page: it is written and then read back, or
// first read and written only when the chip holds something else. On the stock-board line
// (the engine was handed an active synchronisation) a load address goes out in one write with
// the page command after it, so that each page costs one round trip: the bootloader reads the
// load address and sends its two-byte answer before the page command's bytes can fill its
// receiver, and nothing is sent while a page is being written, since the next pair waits for
// both answers of this one. Pages are read back 256 bytes at a time there (optiboot and
// ATmegaBOOT both answer such a read), each read's answer checked whole before the next goes
// out. Elsewhere every command waits for its own answer, page by page.

static bool Pipelined()
{
    return gActiveSync;
}

static uint32_t ReadChunkBytes()
{
    if (!Pipelined() && gOptions.readPath == nullptr)
    {
        return gDeviceInfo.pageSize;
    }
    return gDeviceInfo.pageSize > kLargeReadBytes ? gDeviceInfo.pageSize : kLargeReadBytes;
}

// The device map's largest flash is 128 KiB, so 16 bits of word address cover it exactly.
static uint16_t WordAddress(uint32_t byteAddress)
{
    return static_cast<uint16_t>(byteAddress >> 1);
}

// Marks of the progress rows: one per page. With traces a page's mark keeps its place before
// the trace lines of its command; without them it follows the command, so that the bootloader
// never waits for the console.
static void Mark(char mark, size_t count = 1)
{
    for (size_t i = 0; i < count; ++i)
    {
        Log("%c", mark);
    }
}

// The commands that follow a load address in the page passes.
enum class PageCommand
{
    PlannedWrite, // the plan's page at hand
    PlannedRead,  // the run of pages at hand
    BackupRead,   // the flash at the backup's address
};

static void AddPageCommand(LineCommand& command, PageCommand which)
{
    switch (which)
    {
    case PageCommand::PlannedWrite:
        AddProgramPage(command, PlanPage(gPlanIndex).data, gDeviceInfo.pageSize);
        break;
    case PageCommand::PlannedRead:
        AddReadPage(command, static_cast<uint32_t>(gRunPages * gDeviceInfo.pageSize));
        break;
    case PageCommand::BackupRead:
        AddReadPage(command, gBackupChunk);
        break;
    }
}

static void SendPageCommand(PageCommand which)
{
    switch (which)
    {
    case PageCommand::PlannedWrite:
        ProgramPage(PlanPage(gPlanIndex).data, gDeviceInfo.pageSize);
        break;
    case PageCommand::PlannedRead:
        ReadPage(static_cast<uint32_t>(gRunPages * gDeviceInfo.pageSize));
        break;
    case PageCommand::BackupRead:
        ReadPage(gBackupChunk);
        break;
    }
}

// A load address and the command at it: together on the stock-board line, or the load address
// alone, its command following once it is answered (SendHeldCommand).
static void SendAddressedCommand(uint32_t byteAddress, Stk500State_t loadStep, PageCommand which,
                                 char mark, size_t marks)
{
    gState = loadStep;
    if (!Pipelined())
    {
        SetLoadAddress(WordAddress(byteAddress));
        return;
    }
    if (gDebug)
    {
        Mark(mark, marks);
    }
    LineCommand command;
    AddLoadAddress(command, WordAddress(byteAddress));
    AddPageCommand(command, which);
    command.Send();
    AwaitResponse(0);
    if (!gDebug)
    {
        Mark(mark, marks);
    }
}

// The load address is answered: the command at it is out already, or goes out now.
static void SendHeldCommand(Stk500State_t commandStep, PageCommand which, size_t responseBytes,
                            char mark, size_t marks)
{
    gState = commandStep;
    if (Pipelined())
    {
        AwaitResponse(responseBytes);
        return;
    }
    if (gDebug)
    {
        Mark(mark, marks);
    }
    SendPageCommand(which);
    if (!gDebug)
    {
        Mark(mark, marks);
    }
}

static void LeaveAfterPasses()
{
    Log("\n\n");
    LeaveProgrammingMode();
    gState = LEAVE_PGM_MODE_RSP;
}

static void NextVerifyStep()
{
    for (; gPlanIndex < PlanPageCount(); ++gPlanIndex)
    {
        const PlannedPage& page = PlanPage(gPlanIndex);
        if (page.flags & PAGE_EQUAL)
        {
            // Found equal before the programming pass: confirmed already.
            Log(".");
            continue;
        }
        gRunPages = PlanRun(gPlanIndex, ReadChunkBytes(), PAGE_WRITE);
        SendAddressedCommand(page.address, LOAD_READ_ADDR_RSP, PageCommand::PlannedRead, '#',
                             gRunPages);
        return;
    }
    LeaveAfterPasses();
}

static void StartVerifying()
{
    Log("\n  Verifying - ");
    gPlanIndex = 0;
    NextVerifyStep();
}

static void NextProgrammingStep()
{
    for (; gPlanIndex < PlanPageCount(); ++gPlanIndex)
    {
        const PlannedPage& page = PlanPage(gPlanIndex);
        if (page.flags & PAGE_COMPARE_FIRST)
        {
            gRunPages = PlanRun(gPlanIndex, ReadChunkBytes(), PAGE_COMPARE_FIRST);
            SendAddressedCommand(page.address, LOAD_COMPARE_ADDR_RSP, PageCommand::PlannedRead, 0,
                                 0);
            return;
        }
        if (page.flags & PAGE_WRITE)
        {
            SendAddressedCommand(page.address, LOAD_WRITE_ADDR_RSP, PageCommand::PlannedWrite, '#',
                                 1);
            return;
        }
        // Found equal: nothing to write.
        Log(".");
    }
    StartVerifying();
}

static void StartProgramming()
{
    Log("\nProgramming - ");
    gPlanIndex = 0;
    NextProgrammingStep();
}

// The pages read for a comparison: those the chip holds already need no write.
static void HandleCompared(const uint8_t* packetData)
{
    for (size_t k = 0; k < gRunPages; ++k)
    {
        PlannedPage& page = PlanPage(gPlanIndex + k);
        bool equal =
            memcmp(packetData + k * gDeviceInfo.pageSize, page.data, gDeviceInfo.pageSize) == 0;
        page.flags = equal ? PAGE_EQUAL : PAGE_WRITE;
    }
    NextProgrammingStep();
}

static void HandlePageWritten()
{
    ++gPlanIndex;
    NextProgrammingStep();
}

static void HandlePageRead(const uint8_t* packetData)
{
    for (size_t k = 0; k < gRunPages; ++k)
    {
        const PlannedPage& page = PlanPage(gPlanIndex + k);
        if (memcmp(packetData + k * gDeviceInfo.pageSize, page.data, gDeviceInfo.pageSize) != 0)
        {
            LogError("Verify failed at 0x%04x\n", static_cast<unsigned>(page.address));
            gState = LOGGING;
            EndDownload(EngineReport::Failed);
            return;
        }
    }
    gPlanIndex += gRunPages;
    NextVerifyStep();
}

//---------------------------------------------------------------------------------------------
// Reading the flash to a file (--read)

static void SendBackupRead()
{
    uint32_t left = gBackupEnd - gBackupAddr;
    gBackupChunk = left < ReadChunkBytes() ? left : ReadChunkBytes();
    SendAddressedCommand(gBackupAddr, LOAD_BACKUP_ADDR_RSP, PageCommand::BackupRead, '#',
                         gBackupChunk / gDeviceInfo.pageSize);
}

static void StartBackup()
{
    gBackupAddr = 0;
    gBackupFailed = false;
    Log("\nReading - ");
    SendBackupRead();
}

static void SaveBackup()
{
    if (!BackupSave(gBackupEnd))
    {
        gBackupFailed = true;
        return;
    }
    gBytesConfirmed = gBackupEnd;
}

static void HandleBackupRead(const uint8_t* packetData)
{
    memcpy(BackupAt(gBackupAddr), packetData, gBackupChunk);
    gBackupAddr += gBackupChunk;
    if (gBackupAddr < gBackupEnd)
    {
        SendBackupRead();
        return;
    }
    SaveBackup();
    LeaveAfterPasses();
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

// A bootloader that announces itself does so again when the target restarts, and that 0x00
// is the sign that it did. One that does not (the actively synchronised kind) starts the
// application once it has answered, so the answer is all there is to wait for.
static void HandleLeftProgramming()
{
    if (gActiveSync)
    {
        TargetStarted();
        return;
    }
    gState = RESTART;
    // A run that ends by its result cannot wait for ever for an announcement that a
    // bootloader starting the application by a jump never makes: the verified download is
    // what counts, and the target's first byte or a moment's quiet says it has started.
    if (RunEndsOrRepeats())
    {
        gRestartGrace.Arm(kRestartGraceMs);
    }
}

// After the synchronisation come the three version parameters, one at a time: each step
// keeps the answer to the one before and asks for the next; the last one asks for the
// signature.
struct VersionStep
{
    Stk500State_t state;     // the step whose answer is in
    uint8_t* value;          // where that answer goes (none for the synchronisation)
    const char* traceFormat; // its verbose line
    uint8_t nextParam;       // the parameter to ask for next; 0: the signature
    Stk500State_t next;
};

static const VersionStep kVersionChain[] = {
    {SYNCING_RSP, nullptr, nullptr, Parm_STK_HW_VER, GET_PARAM_HW_VER_RSP},
    {GET_PARAM_HW_VER_RSP, &gHwVer, "HW Ver: 0x%02x\n", Parm_STK_SW_MAJOR, GET_PARAM_SW_MAJOR_RSP},
    {GET_PARAM_SW_MAJOR_RSP, &gSwMajor, "SW Major: 0x%02x\n", Parm_STK_SW_MINOR,
     GET_PARAM_SW_MINOR_RSP},
    {GET_PARAM_SW_MINOR_RSP, &gSwMinor, "SW Minor: 0x%02x\n", 0, GET_SIGNATURE_RSP},
};

static void HandleVersionChain(const uint8_t* packetData)
{
    for (const VersionStep& step : kVersionChain)
    {
        if (step.state != gState)
        {
            continue;
        }
        if (step.value != nullptr)
        {
            *step.value = packetData[0];
            if (gVerbose)
            {
                Log(step.traceFormat, *step.value);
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
        gState = step.next;
        return;
    }
}

static void ProcessPacket(const uint8_t* packetData, size_t packetSize)
{
    if (gDebug)
    {
        Log("ProcessPacket: packetSize:%d gState:%d\n", static_cast<int>(packetSize),
            static_cast<int>(gState));
    }
    size_t runBytes = gRunPages * gDeviceInfo.pageSize;
    switch (gState)
    {
    case SYNCING_RSP:
    case GET_PARAM_HW_VER_RSP:
    case GET_PARAM_SW_MAJOR_RSP:
    case GET_PARAM_SW_MINOR_RSP:
        HandleVersionChain(packetData);
        break;
    case GET_SIGNATURE_RSP:
        HandleSignature(packetData);
        break;
    case ENTER_PGM_MODE_RSP:
        if (gOptions.readPath != nullptr)
        {
            StartBackup();
        }
        else
        {
            StartProgramming();
        }
        break;
    case LOAD_WRITE_ADDR_RSP:
        SendHeldCommand(WRITE_PAGE_RSP, PageCommand::PlannedWrite, 0, '#', 1);
        break;
    case WRITE_PAGE_RSP:
        HandlePageWritten();
        break;
    case LOAD_READ_ADDR_RSP:
        SendHeldCommand(VERIFY_PAGE_RSP, PageCommand::PlannedRead, runBytes, '#', gRunPages);
        break;
    case VERIFY_PAGE_RSP:
        HandlePageRead(packetData);
        break;
    case LOAD_COMPARE_ADDR_RSP:
        SendHeldCommand(COMPARE_PAGE_RSP, PageCommand::PlannedRead, runBytes, 0, 0);
        break;
    case COMPARE_PAGE_RSP:
        HandleCompared(packetData);
        break;
    case LOAD_BACKUP_ADDR_RSP:
        SendHeldCommand(BACKUP_READ_RSP, PageCommand::BackupRead, gBackupChunk, '#',
                        gBackupChunk / gDeviceInfo.pageSize);
        break;
    case BACKUP_READ_RSP:
        HandleBackupRead(packetData);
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
    // After a failed verify the result is out already; this byte only ends the engine's hold
    // on the line.
    bool resultKnown = gEnded;
    LogError("%s: unexpected character received: 0x%02x\n", where, byte);
    LogSwitchingToLogging();
    EndDownload(EngineReport::Failed);
    if (resultKnown)
    {
        gReport = EngineReport::Terminal;
    }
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
    if (gState == RESTART && (byte == 0x00 || RunEndsOrRepeats()))
    {
        // With --exit or --watch, any byte after the leave command means the target has
        // started: a bootloader that jumps to the application sends no 0x00, and this is its
        // first output.
        TargetStarted();
        gEndingByteIsTerminals = byte != 0x00;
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

// The target runs the application now. A bootloader that also announces itself sends its 0x00
// as it restarts; that byte is not the application's.
static StatePtrProxy StateAfterStart(char ch)
{
    if (ch != 0)
    {
        StateLog(ch);
    }
    return StateLog;
}

//---------------------------------------------------------------------------------------------
// Starting, and what the engine tells the one who runs it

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
    case LOAD_COMPARE_ADDR_RSP:
    case LOAD_BACKUP_ADDR_RSP:
        return "the answer to a load address";
    case COMPARE_PAGE_RSP:
    case BACKUP_READ_RSP:
        return "a page read back";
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
    if (gDownloadFileName == nullptr && gOptions.readPath == nullptr)
    {
        return StateLog;
    }
    gState = eIDLE;
    gActiveSync = false;
    gPacketState = ePacketLogging;
    gPacketSizeExpected = 0;
    gPacketSize = 0;
    gReport = EngineReport::Continue;
    gEnded = false;
    gBytesConfirmed = 0;
    gBytesWritten = 0;
    gEndingByteIsTerminals = false;
    gBackupFailed = false;
    gRestartGrace.Cancel();
    return StateProcessChar;
}

StatePtrProxy Stk500ContinueAfterSync()
{
    StatePtrProxy first = StartSTK500();
    if (first.m_statePtr != StateProcessChar)
    {
        return first;
    }
    gActiveSync = true;
    gState = SYNCING_RSP;
    ProcessPacket(gPacketData, 0);
    gPacketState = WaitingForINSYNC;
    return StateProcessChar;
}

bool Stk500EndingByteIsTerminals()
{
    return gEndingByteIsTerminals;
}

EngineReport Stk500TakeReport()
{
    EngineReport report = gReport;
    gReport = EngineReport::Continue;
    return report;
}

EnginePhase Stk500Phase()
{
    if (gEnded)
    {
        return EnginePhase::Ended;
    }
    return gState == eIDLE ? EnginePhase::Waiting : EnginePhase::Running;
}

bool Stk500HoldsLine(StatePtr state)
{
    return state != StatePtr(StateLog);
}

uint32_t Stk500BytesConfirmed()
{
    return gBytesConfirmed;
}

uint32_t Stk500BytesWritten()
{
    return gBytesWritten;
}

uint32_t Stk500ApplicationStartMs()
{
    // optiboot (version 4 and up) resets through its 16 ms watchdog, then waits out the chip's
    // start-up (65 ms) and jumps to the application. ATmegaBOOT (version 1) reads on until its
    // own timeout, about 1.1 s, and so does any bootloader not known here.
    return gSwMajor >= 4 ? 250 : 1500;
}

int64_t Stk500TimerLeftMs()
{
    return gRestartGrace.LeftMs();
}

StatePtrProxy Stk500TimerExpired(StatePtr state)
{
    if (!gRestartGrace.Passed())
    {
        return state;
    }
    TargetStarted();
    return StateLog;
}

namespace
{

// The engine for a bootloader that announces itself with a 0x00 as it starts.
class Stk500Engine : public DownloadEngine
{
  public:
    EngineReport Begin() override
    {
        m_state = StartSTK500();
        return m_state == StatePtr(StateLog) ? EngineReport::Terminal : EngineReport::Continue;
    }

    EngineReport HandleByte(uint8_t byte) override
    {
        m_state = m_state(static_cast<char>(byte));
        if (m_state == nullptr)
        {
            m_state = StateLog;
        }
        return Stk500TakeReport();
    }

    EngineReport HandleTimer() override
    {
        m_state = Stk500TimerExpired(m_state);
        return Stk500TakeReport();
    }

    EnginePhase Phase() const override { return Stk500Phase(); }
    const char* Awaiting() const override { return Stk500Awaiting(); }
    bool HoldsLine() const override { return Stk500HoldsLine(m_state); }
    uint32_t BytesConfirmed() const override { return Stk500BytesConfirmed(); }
    uint32_t BytesWritten() const override { return Stk500BytesWritten(); }
    int64_t TimerLeftMs() const override { return Stk500TimerLeftMs(); }
    bool EndingByteIsTerminals() const override { return Stk500EndingByteIsTerminals(); }
    const char* SilenceAdvice() const override
    {
        return "Stock bootloaders (optiboot, ATmegaBOOT: Uno, Nano, Mega) do not announce "
               "themselves: give --reset. One that does announces itself as the board is "
               "reset: check the port, the rate and the protocol";
    }

  private:
    StatePtr m_state = StateLog;
};

} // namespace

std::unique_ptr<DownloadEngine> MakeStk500Engine()
{
    return std::unique_ptr<DownloadEngine>(new Stk500Engine);
}
