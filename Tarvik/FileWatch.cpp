#include "FileWatch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include "Clock.h"
#include "Log.h"

// Quiet after the last sign of a writer before the file is looked at; short against a
// person's edit-build cycle, long against the gaps between a build's writes.
static const uint64_t kSettleMs = 200;
// A writer that keeps the file open but writes nothing for this long has finished too.
static const uint64_t kOpenWriterMs = 2000;
// Where there is no inotify: how often the file is looked at.
static const uint64_t kPollMs = 500;
// A folder that cannot be watched (the user's inotify watches are used up) is tried again this
// often, and the file looked at meanwhile.
static const uint64_t kRearmMs = 500;
// Longer chains of links are loops, as the kernel counts them.
static const int kMaxLinks = 40;
// Folders above a missing one that may be missing too; a path has no more components than this.
static const int kMaxMissingFolders = PATH_MAX / 2;

bool FileWatch::Look::operator==(const Look& other) const
{
    return exists == other.exists && dev == other.dev && ino == other.ino && size == other.size &&
           mtimeNs == other.mtimeNs && mode == other.mode && uid == other.uid && gid == other.gid;
}

FileWatch::FileWatch() {}

FileWatch::~FileWatch()
{
    if (m_fd >= 0)
    {
        close(m_fd);
    }
}

FileWatch::Look FileWatch::LookAtFile() const
{
    Look look;
    struct stat st;
    // A folder in the file's place is never a program; the file is awaited as if missing.
    if (stat(m_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    {
        look.exists = true;
        look.dev = st.st_dev;
        look.ino = st.st_ino;
        look.size = st.st_size;
        look.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        look.mode = st.st_mode;
        look.uid = st.st_uid;
        look.gid = st.st_gid;
    }
    return look;
}

bool FileWatch::Start(const char* path, Method method)
{
    if (path == nullptr || *path == '\0')
    {
        LogError("Cannot watch a program file without a name\n");
        return false;
    }
    m_path = path;
    m_lastLook = LookAtFile();
    m_handedOut = m_lastLook;
#if defined(__linux__)
    if (method == Method::Events)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
        {
            Rearm();
        }
        else
        {
            Log("Cannot watch '%s' for changes (%s); looking at it twice a second instead\n", path,
                strerror(errno));
        }
    }
#else
    (void)method;
#endif
    if (m_fd < 0)
    {
        m_nextLookMs = NowMs() + kPollMs;
    }
    return true;
}

#if defined(__linux__)

static const uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                      IN_MODIFY | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;

static std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

static std::string FolderOf(const std::string& path)
{
    std::string trimmed = WithoutTrailingSlashes(path);
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    while (slash > 0 && trimmed[slash - 1] == '/')
    {
        --slash;
    }
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

static std::string NameOf(const std::string& path)
{
    std::string trimmed = WithoutTrailingSlashes(path);
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Where a link's target lies, seen from the link's folder; false when `path` is no link.
static bool LinkTarget(const std::string& path, std::string* target)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    {
        return false;
    }
    char buffer[PATH_MAX];
    ssize_t got = readlink(path.c_str(), buffer, sizeof buffer);
    if (got <= 0 || size_t(got) >= sizeof buffer)
    {
        return false;
    }
    std::string text(buffer, size_t(got));
    std::string folder = FolderOf(path);
    if (text[0] == '/' || folder == ".")
    {
        *target = text;
    }
    else
    {
        *target = folder == "/" ? "/" + text : folder + "/" + text;
    }
    return true;
}

// Errors that mean the folder is not there to be watched (yet): its parent tells when it is.
static bool FolderMissing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES ||
           error == ENAMETOOLONG;
}

// Watches `folder` for `name`; where the folder is missing, its nearest existing parent for
// the folder on the way. False when nothing will tell of a change there.
bool FileWatch::ArmFolder(const std::string& folder, const std::string& name, bool onTheWay,
                          Interests* into, int depth)
{
    int wd = inotify_add_watch(m_fd, folder.c_str(), kFolderEvents);
    bool awaited = false;
    if (wd < 0 && FolderMissing(errno) && depth < kMaxMissingFolders)
    {
        std::string parent = FolderOf(folder);
        if (parent != folder)
        {
            awaited = ArmFolder(parent, NameOf(folder), true, into, depth + 1);
            // It may have been made before its parent was watched, and then no event tells.
            wd = inotify_add_watch(m_fd, folder.c_str(), kFolderEvents);
        }
    }
    if (wd < 0)
    {
        return awaited;
    }
    Watched& watched = (*into)[wd];
    watched.folder = folder;
    watched.names.push_back({name, onTheWay});
    return true;
}

// Watches the folders of the path and of every link it leads through, afresh: folders come and
// go, and links are re-pointed.
void FileWatch::Rearm()
{
    Interests armed;
    bool deaf = false;
    std::string path = m_path;
    for (int links = 0; links <= kMaxLinks; ++links)
    {
        if (!ArmFolder(FolderOf(path), NameOf(path), false, &armed, 0))
        {
            deaf = true;
        }
        if (!LinkTarget(path, &path))
        {
            break;
        }
    }
    for (const auto& entry : m_interests)
    {
        if (armed.count(entry.first) == 0)
        {
            inotify_rm_watch(m_fd, entry.first);
        }
    }
    bool newFolder = false;
    for (const auto& entry : armed)
    {
        newFolder = newFolder || m_interests.count(entry.first) == 0;
    }
    m_interests.swap(armed);
    if (newFolder)
    {
        // A folder watched only now may hold a version that no event will tell of.
        NoteActivity(Activity::Something);
    }
    m_rearmByLooking = deaf;
    if (deaf)
    {
        m_rearmAtMs = NowMs() + kRearmMs;
    }
}

void FileWatch::HandleEvent(int wd, uint32_t mask, const char* name)
{
    if (mask & IN_Q_OVERFLOW)
    {
        // Events were lost: whatever they said may have happened.
        Rearm();
        NoteActivity(Activity::Something);
        return;
    }
    auto found = m_interests.find(wd);
    if (found == m_interests.end())
    {
        return; // the last words of a watch given up
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT))
    {
        // The folder is gone, or no longer where the path leads; the file may be back already
        // by the time the new watches are in place.
        Rearm();
        NoteActivity(Activity::Something);
        return;
    }
    if (name == nullptr || *name == '\0')
    {
        if (mask & IN_ATTRIB)
        {
            NoteActivity(Activity::Something); // its mode may open or close the way to the file
        }
        return;
    }
    const Interest* interest = nullptr;
    for (const Interest& candidate : found->second.names)
    {
        if (candidate.name == name)
        {
            interest = &candidate;
            break;
        }
    }
    if (interest == nullptr)
    {
        return;
    }
    bool onTheWay = interest->onTheWay;
    std::string path = found->second.folder + "/" + name;
    if (onTheWay)
    {
        Rearm();
        NoteActivity(Activity::Something);
        return;
    }
    if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
    {
        Rearm(); // a link may have come, gone or changed its target
    }
    if (mask & IN_MOVED_TO)
    {
        NoteActivity(Activity::Renamed);
    }
    else if (mask & IN_CLOSE_WRITE)
    {
        NoteActivity(Activity::Closed);
    }
    else if (mask & IN_MODIFY)
    {
        NoteActivity(Activity::Writing);
    }
    else if (mask & IN_CREATE)
    {
        // A link is complete once made; no writer holds it, and none will close it.
        struct stat st;
        bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        NoteActivity(link || (mask & IN_ISDIR) ? Activity::Something : Activity::Writing);
    }
    else if (mask & IN_ATTRIB)
    {
        NoteActivity(Activity::Something);
    }
    // A file that goes away is simply awaited: its return is a change like any other.
}

#endif

void FileWatch::NoteActivity(Activity activity)
{
    uint64_t now = NowMs();
    m_pending = true;
    switch (activity)
    {
    case Activity::Writing:
        m_writerOpen = true;
        m_renamed = false;
        m_lastWriteMs = now;
        break;
    case Activity::Closed:
        m_writerOpen = false;
        break;
    case Activity::Renamed:
        m_writerOpen = false;
        m_renamed = true;
        break;
    case Activity::Something:
        break;
    }
    m_nextLookMs = m_renamed ? now : now + kSettleMs;
}

void FileWatch::HandleEvents()
{
#if defined(__linux__)
    if (m_fd < 0)
    {
        return;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;)
    {
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return;
        }
        for (char* p = buffer; p < buffer + got;)
        {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            HandleEvent(event->wd, event->mask, event->len > 0 ? event->name : nullptr);
        }
    }
#endif
}

int FileWatch::NextLookMs() const
{
    uint64_t now = NowMs();
    if (m_fd < 0)
    {
        return int(MsUntil(m_nextLookMs, now));
    }
    int64_t wait = m_pending ? MsUntil(m_nextLookMs, now) : -1;
    if (m_rearmByLooking)
    {
        wait = EarlierWait(wait, MsUntil(m_rearmAtMs, now));
    }
    return int(wait);
}

// Without events, a new identity, size, time or mode is the sign of a writer, and a look that
// finds it unchanged the sign that the writer is done.
bool FileWatch::TakeLookedAtChange(uint64_t now)
{
    if (now < m_nextLookMs)
    {
        return false;
    }
    m_nextLookMs = now + kPollMs;
    Look look = LookAtFile();
    if (look != m_lastLook)
    {
        m_lastLook = look;
        m_pending = look.exists;
        return false;
    }
    bool change = m_pending && look != m_handedOut;
    m_pending = false;
    if (change)
    {
        m_handedOut = look;
    }
    return change;
}

bool FileWatch::TakeSettledChange()
{
    uint64_t now = NowMs();
    if (m_fd < 0)
    {
        return TakeLookedAtChange(now);
    }
#if defined(__linux__)
    if (m_rearmByLooking && now >= m_rearmAtMs)
    {
        Rearm();
        NoteActivity(Activity::Something);
    }
#endif
    if (!m_pending || now < m_nextLookMs)
    {
        return false;
    }
    Look look = LookAtFile();
    if (!look.exists)
    {
        // Awaited: its return is an event of its own.
        m_pending = false;
        m_renamed = false;
        m_lastLook = look;
        return false;
    }
    if (!m_renamed)
    {
        bool stillWriting = m_writerOpen && now - m_lastWriteMs < kOpenWriterMs;
        if (stillWriting || look != m_lastLook)
        {
            // Look again once it has stood still for a while.
            m_lastLook = look;
            m_nextLookMs = now + kSettleMs;
            return false;
        }
    }
    m_pending = false;
    m_renamed = false;
    m_lastLook = look;
    // A writer that opened the file and wrote nothing, or a rename of the same file back,
    // brings no new version.
    if (look == m_handedOut)
    {
        return false;
    }
    m_handedOut = look;
    return true;
}
