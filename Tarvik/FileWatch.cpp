#include "FileWatch.h"

#include <cerrno>
#include <climits>
#include <cstring>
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

bool FileWatch::Look::operator==(const Look& other) const
{
    return exists == other.exists && dev == other.dev && ino == other.ino && size == other.size &&
           mtimeNs == other.mtimeNs;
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
    if (stat(m_path.c_str(), &st) == 0)
    {
        look.exists = true;
        look.dev = st.st_dev;
        look.ino = st.st_ino;
        look.size = st.st_size;
        look.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return look;
}

bool FileWatch::Start(const char* path)
{
    m_path = path;
    size_t slash = m_path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : m_path.substr(0, slash + 1);
    m_name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    m_lastLook = LookAtFile();
#if defined(__linux__)
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
    {
        LogError("Cannot watch '%s': %s\n", path, strerror(errno));
        return false;
    }
    m_watch = inotify_add_watch(m_fd, folder.c_str(),
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE |
                                    IN_MOVED_FROM);
    if (m_watch < 0)
    {
        LogError("Cannot watch the folder of '%s': %s\n", path, strerror(errno));
        return false;
    }
#else
    m_nextLookMs = NowMs() + kPollMs;
#endif
    return true;
}

void FileWatch::NoteActivity(bool writerDone)
{
    m_pending = true;
    m_writerOpen = !writerDone;
    m_lastActivityMs = NowMs();
    m_nextLookMs = m_lastActivityMs + kSettleMs;
}

void FileWatch::HandleEvents()
{
#if defined(__linux__)
    alignas(inotify_event) char buffer[4096];
    for (;;)
    {
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got <= 0)
        {
            return;
        }
        for (char* p = buffer; p < buffer + got;)
        {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + event->len;
            if (event->len == 0 || m_name != event->name)
            {
                continue;
            }
            if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
            {
                NoteActivity(true);
            }
            else if (event->mask & (IN_CREATE | IN_MODIFY))
            {
                NoteActivity(false);
            }
            // A file that goes away is simply awaited: its return is a change like any other.
        }
    }
#endif
}

int FileWatch::NextLookMs() const
{
    if (m_fd >= 0 && !m_pending)
    {
        return -1;
    }
    uint64_t now = NowMs();
    return now >= m_nextLookMs ? 0 : int(m_nextLookMs - now);
}

bool FileWatch::TakeSettledChange()
{
    uint64_t now = NowMs();
    if (now < m_nextLookMs || (m_fd >= 0 && !m_pending))
    {
        return false;
    }
    Look look = LookAtFile();
    if (m_fd < 0)
    {
        // Without events, a new identity, size or time is the sign of a writer.
        m_nextLookMs = now + kPollMs;
        if (!(look == m_lastLook))
        {
            m_lastLook = look;
            m_pending = look.exists;
            return false;
        }
        bool change = m_pending;
        m_pending = false;
        return change;
    }
    bool stillWriting = m_writerOpen && now - m_lastActivityMs < kOpenWriterMs;
    if (stillWriting || !look.exists || !(look == m_lastLook))
    {
        // Look again once it has stood still for a while (or when it comes back).
        m_lastLook = look;
        m_nextLookMs = now + kSettleMs;
        if (!look.exists)
        {
            m_pending = false;
        }
        return false;
    }
    m_pending = false;
    return true;
}
