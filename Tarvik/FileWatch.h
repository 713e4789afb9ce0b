// Watches the program file for a new version: written in place, or written elsewhere and
// renamed onto it, as compilers and make do. A change counts once it has settled: the writer
// has closed the file (or gone quiet) and its size and time have stopped moving, so that a
// build still writing it never hands over half an image.
//
// On Linux the file's folder is watched with inotify, so that a rename onto the file is seen
// like a write. Elsewhere the file's identity, size and time are looked at twice a second.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

class FileWatch
{
  public:
    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // False, with a message, when the file's folder cannot be watched.
    bool Start(const char* path);

    // A descriptor that becomes readable when something happened in the folder; -1 where
    // changes are found by looking.
    int Fd() const { return m_fd; }
    // Takes what happened from Fd().
    void HandleEvents();
    // Milliseconds until the watch wants to look again; -1 when it waits for events only.
    int NextLookMs() const;
    // True once, for each new version of the file that has settled.
    bool TakeSettledChange();

  private:
    struct Look
    {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const Look& other) const;
    };
    Look LookAtFile() const;
    void NoteActivity(bool writerDone);

    std::string m_path;
    std::string m_name; // the file's name within its folder
    int m_fd = -1;
    int m_watch = -1;
    bool m_pending = false; // a change not yet handed out
    bool m_writerOpen = false;
    uint64_t m_lastActivityMs = 0;
    uint64_t m_nextLookMs = 0;
    Look m_lastLook;
};
