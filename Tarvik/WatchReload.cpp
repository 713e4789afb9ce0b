/*
 * Swaps gDownloadInfo for a newly read image once the watched file has settled; unless WatchStart
 * has succeeded, the other calls answer as if nothing were watched.
 */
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
    // The old image goes only after the new one has loaded, so a failed load leaves gDownloadInfo
    // as it was. Nothing may keep a pointer into the old image past this call.
    FreeFile(gDownloadInfo);
    gDownloadInfo = image;
    Log("\nFile '%s' changed: a new download begins\n", gDownloadFileName);
    return true;
}
