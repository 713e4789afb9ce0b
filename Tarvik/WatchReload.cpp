#include "WatchReload.h"

#include "DownloadImage.h"
#include "FileWatch.h"
#include "Log.h"
#include "ReadFile.h"

// Created once at start, before the reader thread, which alone uses it from then on.
static FileWatch* gFileWatch = nullptr;

bool WatchStart()
{
    gFileWatch = new FileWatch;
    if (!gFileWatch->Start(gDownloadFileName))
    {
        delete gFileWatch;
        gFileWatch = nullptr;
        return false;
    }
    return true;
}

int WatchFd()
{
    return gFileWatch ? gFileWatch->Fd() : -1;
}

void WatchHandleEvents()
{
    if (gFileWatch)
    {
        gFileWatch->HandleEvents();
    }
}

int64_t WatchNextLookMs()
{
    return gFileWatch ? gFileWatch->NextLookMs() : -1;
}

// A version that settled may still be a build half written (a writer that paused, or one
// that writes in pieces), or hold nothing to write: neither is worth a reset of the board.
static bool IsReadyToDownload(const FileInfo* image)
{
    if (!image->complete)
    {
        Log("'%s' has no end-of-file record yet: waiting for the file to be complete\n",
            gDownloadFileName);
        return false;
    }
    if (!ImageHoldsData(image))
    {
        Log("'%s' holds no data to download; waiting for its next change\n", gDownloadFileName);
        return false;
    }
    return true;
}

bool WatchTakeNewImage()
{
    if (gFileWatch == nullptr || !gFileWatch->TakeSettledChange())
    {
        return false;
    }
    FileInfo* image = ReadFile(gDownloadFileName);
    if (image == nullptr)
    {
        Log("'%s' did not load; waiting for its next change\n", gDownloadFileName);
        return false;
    }
    if (!IsReadyToDownload(image))
    {
        FreeFile(image);
        return false;
    }
    FreeFile(gDownloadInfo);
    gDownloadInfo = image;
    return true;
}
