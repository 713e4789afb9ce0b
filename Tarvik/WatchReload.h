// --watch: a new version of the program file replaces the board's image between downloads, so
// that the reader loop can begin the next download.
#pragma once

#include <cstdint>
#include <memory>

#include "FileWatch.h"

class BoardLog;
struct FileInfo;

class ProgramWatch
{
  public:
    ProgramWatch(const char* path, BoardLog& log) : m_path(path), m_log(log) {}
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    // Starts watching the program file; false (with its message) when it cannot be watched.
    bool Start();
    // A descriptor that becomes readable when the file's folder changes; -1 when there is none.
    int Fd() const { return m_watch.Fd(); }
    // Takes the folder's events from Fd().
    void HandleEvents() { m_watch.HandleEvents(); }
    // Milliseconds until the watch wants to look at the file again; -1 when it only awaits
    // events.
    int64_t NextLookMs() const { return m_watch.NextLookMs(); }
    // A new version of the file that has settled and loaded, for the caller to keep; null when
    // there is none. A version that does not load, or holds nothing to download, is reported and
    // skipped until its next change.
    FileInfo* TakeNewImage();

  private:
    bool IsReadyToDownload(const FileInfo* image);

    const char* m_path;
    BoardLog& m_log;
    FileWatch m_watch;
};
