// Watches the program file for a new version: written in place, or written elsewhere and
// renamed onto it, as compilers and make do. A change written in place counts once it has
// settled: the writer has closed the file (or gone quiet) and its size and time have stopped
// moving, so that a build still writing it never hands over half an image. A rename onto the
// file counts at once, since whoever renamed it has finished writing it.
//
// On Linux the file's folder is watched with inotify, so that a rename onto the file is seen
// like a write. A folder that goes away (make clean) is awaited through its nearest existing
// parent, and a file that is a symlink is followed to its target, with the folder of every
// link on the way watched, so that re-pointing a link is seen too. Elsewhere, or where inotify
// is not to be had, the file's identity, size, time and mode are looked at twice a second.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

class FileWatch
{
  public:
    // Looking is what a system without inotify gets; tests choose it to try that path.
    enum class Method
    {
        Events,
        Looking
    };

    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // False, with a message, only for an empty path: a file or folder that is missing now is
    // awaited, and without inotify the file is looked at instead.
    bool Start(const char* path, Method method = Method::Events);

    // A descriptor that becomes readable when something happened in a watched folder; -1 where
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
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        bool operator==(const Look& other) const;
        bool operator!=(const Look& other) const { return !(*this == other); }
    };
    enum class Activity
    {
        Writing,  // created or written: a writer may still hold it
        Closed,   // a writer closed it
        Renamed,  // renamed onto the path: complete as it is
        Something // anything else that may have changed what the path shows
    };
    // A name in a watched folder that matters: a link or the file on the way from the watched
    // path to the file it shows, or a folder on the way to a folder that is missing.
    struct Interest
    {
        std::string name;
        bool onTheWay = false;
    };
    struct Watched
    {
        std::string folder; // as reached from the watched path
        std::vector<Interest> names;
    };
    using Interests = std::map<int, Watched>; // by watch descriptor

    Look LookAtFile() const;
    void NoteActivity(Activity activity);
    void Rearm();
    bool ArmFolder(const std::string& folder, const std::string& name, bool onTheWay,
                   Interests* into, int depth);
    void HandleEvent(int wd, uint32_t mask, const char* name);
    bool TakeLookedAtChange(uint64_t now);

    std::string m_path;
    int m_fd = -1;
    Interests m_interests;
    bool m_rearmByLooking = false; // a folder could not be watched, for want of watches
    uint64_t m_rearmAtMs = 0;
    bool m_pending = false; // something happened that has not been looked at yet
    bool m_renamed = false; // ... and it was a rename onto the path
    bool m_writerOpen = false;
    uint64_t m_lastWriteMs = 0;
    uint64_t m_nextLookMs = 0;
    Look m_lastLook;  // at the previous look, to see it stand still
    Look m_handedOut; // the version last handed out (or found at the start)
};
