#include "WatchReload.h"

#include "BoardLog.h"
#include "DownloadImage.h"
#include "ReadFile.h"

bool ProgramWatch::Start()
{
    return m_watch.Start(m_path);
}

// A version that settled may still be a build half written (a writer that paused, or one
// that writes in pieces), or hold nothing to write: neither is worth a reset of the board.
bool ProgramWatch::IsReadyToDownload(const FileInfo* image)
{
    if (!image->complete)
    {
        m_log.Print("'%s' has no end-of-file record yet: waiting for the file to be complete\n",
                    m_path);
        return false;
    }
    if (!ImageHoldsData(image))
    {
        m_log.Print("'%s' holds no data to download; waiting for its next change\n", m_path);
        return false;
    }
    return true;
}

FileInfo* ProgramWatch::TakeNewImage()
{
    if (!m_watch.TakeSettledChange())
    {
        return nullptr;
    }
    FileInfo* image = ReadFile(m_path);
    if (image == nullptr)
    {
        m_log.Print("'%s' did not load; waiting for its next change\n", m_path);
        return nullptr;
    }
    if (!IsReadyToDownload(image))
    {
        FreeFile(image);
        return nullptr;
    }
    return image;
}
