#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "Board.h"
#include "DownloadImage.h"
#include "Engine.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "Options.h"
#include "ReadFile.h"
#include "SerialPort.h"
#include "Terminal.h"

// Claims the whole size as written, since stdio takes a shorter count as a write error.
static ssize_t DiscardWrite(void* /*cookie*/, const char* /*buf*/, size_t size)
{
    return static_cast<ssize_t>(size);
}

// A stream that formats everything and then drops it without a system call: the log flushes
// after every message, and a write to /dev/null per received byte would dominate each run.
static FILE* OpenDiscardStream()
{
    cookie_io_functions_t functions = {nullptr, DiscardWrite, nullptr, nullptr};
    FILE* stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr)
    {
        // Writes to descriptor 2 directly, because stderr may already be a discarding stream when
        // a later call fails.
        dprintf(2, "fopencookie failed\n");
        abort();
    }
    return stream;
}

void SilenceProgramOutput()
{
    // libFuzzer took its own pointer to the original standard error before this runs, and the
    // sanitizers write to descriptor 2 directly; only the program's stdio writes move.
    stderr = OpenDiscardStream();
    stdout = OpenDiscardStream();
    LogInit(OpenDiscardStream());
}

static void DrainForEver(int master)
{
    char buf[4096];
    for (;;)
    {
        if (read(master, buf, sizeof buf) < 0)
        {
            // A failing read returns at once, so the pause keeps this endless loop from taking a
            // whole processor.
            usleep(1000);
        }
    }
}

void OpenDrainedSerialPort()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    {
        dprintf(2, "posix_openpt failed\n");
        abort();
    }
    const char* slaveName = ptsname(master);
    if (slaveName == nullptr || !gSerialPort.Open(slaveName, nullptr))
    {
        dprintf(2, "cannot open a pseudo-terminal for the serial port\n");
        abort();
    }
    // The thread gets its own copy of the descriptor, which stays open for the life of the
    // process.
    std::thread(DrainForEver, master).detach();
}

static FileInfo* NewImage(const char* name)
{
    FileInfo* image = new FileInfo;
    image->fileName = strdup(name);
    image->head = nullptr;
    image->tail = nullptr;
    return image;
}

// One run of `count` bytes from `addr`, laid down in records as the parser would hand them.
static void AddRun(FileInfo* image, uint32_t addr, uint32_t count, uint8_t seed)
{
    // Goes through the parser's callback, so the segment list is built by the code that loads real
    // files. A run of 100 bytes becomes six records of 16 and one of 4.
    FileParserCallback callback;
    callback.m_fileInfo = image;
    callback.StartSegment(addr);
    ParserCallback::RecordData record;
    for (uint32_t done = 0; done < count;)
    {
        memset(&record, 0, sizeof record);
        uint32_t chunk = count - done < 16 ? count - done : 16;
        record.m_addr = addr + done;
        record.m_dataLen = static_cast<uint8_t>(chunk);
        for (uint32_t i = 0; i < chunk; i++)
        {
            // The value wraps at 256: with seed 1, offsets 0, 1 and 40 give 1, 8 and 25.
            record.m_data[i] = static_cast<uint8_t>(seed + (done + i) * 7);
        }
        callback.Data(&record);
        done += chunk;
    }
}

static FileInfo* gImages[FuzzImageCount];
// The options of the run the engines see, set by the selector.
static Options gFuzzOptions;
static const FileInfo* gImage = nullptr;

static void BuildImages()
{
    gImages[TwoSegmentImage] = NewImage("two-segments.hex");
    AddRun(gImages[TwoSegmentImage], 0x0000, 100, 1);
    AddRun(gImages[TwoSegmentImage], 0x0400, 40, 0x80);

    gImages[EmptyImage] = NewImage("empty.hex");

    gImages[UnalignedImage] = NewImage("unaligned.hex");
    AddRun(gImages[UnalignedImage], 0x0011, 10, 3);

    gImages[HighImage] = NewImage("high.hex");
    AddRun(gImages[HighImage], 0x1F000, 300, 5);

    gImages[NoDownloadFile] = nullptr;
}

void SelectImage(FuzzImage image)
{
    // The first slot doubles as the "already built" mark; the NoDownloadFile slot could not, as it
    // stays null.
    if (gImages[TwoSegmentImage] == nullptr)
    {
        BuildImages();
    }
    gImage = gImages[image];
    // Borrows the image's name, which stays valid because the images are never freed.
    gFuzzOptions.programPath = gImage != nullptr ? gImage->fileName : nullptr;
}

void ApplyEngineSelector(uint8_t selector)
{
    unsigned image = selector & 0x07;
    // Selector 0x0D has 5 in its low bits, which is past the last image, so it falls back to the
    // two-segment one, with gDebug on and gVerbose off.
    SelectImage(image < FuzzImageCount ? static_cast<FuzzImage>(image) : TwoSegmentImage);
    gDebug = (selector & 0x08) != 0;
    gVerbose = (selector & 0x10) != 0;
}

void FeedLikeReaderThread(Terminal& terminal, DownloadEngine& engine, const uint8_t* data,
                          size_t size)
{
    bool active = engine.Begin() == EngineReport::Continue;
    for (size_t i = 0; i < size; i++)
    {
        if (!active)
        {
            terminal.StateLog(static_cast<char>(data[i]));
            continue;
        }
        EngineReport report = engine.HandleByte(data[i]);
        // A Terminal report ends the engine's turn unconditionally; another final report does so
        // only once the engine has released the line. The byte that caused it is not repeated to
        // the terminal.
        if (report == EngineReport::Terminal ||
            (report != EngineReport::Continue && !engine.HoldsLine()))
        {
            active = false;
        }
    }
}

void InitEngineTarget()
{
    OpenDrainedSerialPort();
    InstallFramingGlue();
    SilenceProgramOutput();
}

void RunEngineInput(const uint8_t* data, size_t size,
                    std::unique_ptr<DownloadEngine> (*make)(const EngineSetup&))
{
    // Without this check, data[0] would be read out of bounds and size - 1 would wrap.
    if (size == 0)
    {
        return;
    }
    ApplyEngineSelector(data[0]);
    // A board of its own for each input: nothing of one run carries over into the next.
    Board board(gFuzzOptions, gSerialPort);
    board.Context().image = gImage;
    EngineSetup setup;
    setup.board = &board.Context();
    // Declared after the board, so it is destroyed first, while the context it was given still
    // exists.
    std::unique_ptr<DownloadEngine> engine = make(setup);
    FeedLikeReaderThread(board.TerminalSide(), *engine, data + 1, size - 1);
}

void CheckImageInvariants(const FileInfo* fileInfo)
{
    if ((fileInfo->head == nullptr) != (fileInfo->tail == nullptr))
    {
        abort();
    }
    const FileSegment* last = nullptr;
    for (const FileSegment* seg = fileInfo->head; seg != nullptr; seg = seg->next)
    {
        if (seg->lenThisSegment > FILE_SEGMENT_SIZE)
        {
            abort();
        }
        // Unused space must read as 0xFF, the value of erased flash.
        for (uint32_t i = seg->lenThisSegment; i < FILE_SEGMENT_SIZE; i++)
        {
            if (seg->data[i] != 0xFF)
            {
                abort();
            }
        }
        last = seg;
    }
    // Also holds for an empty list, where both are null.
    if (last != fileInfo->tail)
    {
        abort();
    }
}
