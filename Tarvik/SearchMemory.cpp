#include "SearchMemory.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "FileWrite.h"

namespace
{

enum
{
    // An escaped byte takes four characters (\xHH); a rate at most ten digits.
    LINE_MAX_BYTES = 4 * SEARCH_MEMORY_PORT_NAME_MAX + 1 + SEARCH_MEMORY_PROTOCOL_NAME_MAX + 1 + 10,
    // Anything longer was not written by this program; it is not read beyond this.
    FILE_MAX_BYTES = SEARCH_MEMORY_PORTS * (LINE_MAX_BYTES + 1),
    RATE_MAX_DIGITS = 10,
};

const mode_t kFolderMode = 0700; // the user's state is the user's alone
const mode_t kFileMode = 0600;

// The second field of a terminal rate's line, where an answer has its protocol.
const char kTerminalRate[] = "terminal";
const char kLockSuffix[] = ".lock";
const long kLockRetryNs = 10 * 1000 * 1000;

struct Entry
{
    std::string port;
    std::string program; // a terminal rate's program; empty for a search's answer
    SearchAnswer answer; // a terminal rate's protocol is kTerminalRate
};

struct Memory
{
    std::vector<Entry> entries; // least recently used first
    std::string damage;         // why the file was taken as empty; empty when it was sound
};

// Only an absolute XDG_STATE_HOME counts: a relative one would put the file wherever the run
// happens to start, so it is ignored, as the base directory convention has it. A relative or
// empty HOME is taken as unset too, for the same reason.
std::string AbsoluteEnv(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] == '/' ? value : "";
}

std::string HomeFromUserDatabase()
{
    long sizeHint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(sizeHint > 0 ? static_cast<size_t>(sizeHint) : 16384);
    passwd entry;
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/' ? found->pw_dir
                                                                                   : "";
}

std::string StateHome()
{
    std::string state = AbsoluteEnv("XDG_STATE_HOME");
    if (!state.empty())
    {
        return state;
    }
    std::string home = AbsoluteEnv("HOME");
    if (home.empty())
    {
        home = HomeFromUserDatabase();
    }
    return home.empty() ? "" : home + "/.local/state";
}

bool IsVisibleAscii(unsigned char ch)
{
    return ch > ' ' && ch < 0x7F;
}

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
    {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f')
    {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F')
    {
        return ch - 'A' + 10;
    }
    return -1;
}

std::string EscapePort(const std::string& port)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char ch : port)
    {
        if (IsVisibleAscii(ch) && ch != '\\')
        {
            text += static_cast<char>(ch);
            continue;
        }
        text += "\\x";
        text += digits[ch >> 4];
        text += digits[ch & 0x0F];
    }
    return text;
}

// The reverse of EscapePort, as strict: a byte it would have escaped, found bare, is refused.
bool UnescapePort(const std::string& text, std::string* port)
{
    port->clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\')
        {
            if (!IsVisibleAscii(static_cast<unsigned char>(text[i])))
            {
                return false;
            }
            *port += text[i];
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
        {
            return false;
        }
        int high = HexValue(text[i + 2]);
        int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        *port += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return !port->empty() && port->size() <= SEARCH_MEMORY_PORT_NAME_MAX;
}

bool IsProtocolName(const std::string& name)
{
    if (name.empty() || name.size() > SEARCH_MEMORY_PROTOCOL_NAME_MAX)
    {
        return false;
    }
    for (char ch : name)
    {
        bool letterOrDigit =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letterOrDigit && strchr("._+-", ch) == nullptr)
        {
            return false;
        }
    }
    return true;
}

bool ParseRate(const std::string& text, uint32_t* rate)
{
    if (text.empty() || text.size() > RATE_MAX_DIGITS)
    {
        return false;
    }
    uint64_t value = 0;
    for (char ch : text)
    {
        if (ch < '0' || ch > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (value == 0 || value > UINT32_MAX)
    {
        return false;
    }
    *rate = static_cast<uint32_t>(value);
    return true;
}

// The first field of an entry's line, before its escape.
std::string KeyOf(const Entry& entry)
{
    return entry.program.empty() ? entry.port : entry.port + '\0' + entry.program;
}

// A key with a NUL byte is a terminal rate's: the port, then the program. Empty when it is sound.
std::string ParseKey(const std::string& key, Entry* entry)
{
    size_t nul = key.find('\0');
    if (nul == std::string::npos)
    {
        entry->port = key;
        entry->program.clear();
        return "";
    }
    entry->port = key.substr(0, nul);
    entry->program = key.substr(nul + 1);
    if (entry->port.empty() || entry->program.empty() ||
        entry->program.find('\0') != std::string::npos)
    {
        return "the terminal rate's port and program are not ones this program writes";
    }
    return "";
}

// One line, without its newline; empty when it is sound, else what is wrong with it.
std::string ParseLine(const std::string& line, Entry* entry)
{
    if (line.size() > LINE_MAX_BYTES)
    {
        return "the line is too long";
    }
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos)
    {
        return "expected a port, a protocol and a rate";
    }
    std::string key;
    if (!UnescapePort(line.substr(0, first), &key))
    {
        return "the port name is not one this program writes";
    }
    std::string fault = ParseKey(key, entry);
    if (!fault.empty())
    {
        return fault;
    }
    entry->answer.protocol = line.substr(first + 1, second - first - 1);
    if (!IsProtocolName(entry->answer.protocol))
    {
        return "the protocol name is not one this program writes";
    }
    if (!entry->program.empty() && entry->answer.protocol != kTerminalRate)
    {
        return "a terminal rate without its mark";
    }
    if (!ParseRate(line.substr(second + 1), &entry->answer.rate))
    {
        return "the rate is not a number";
    }
    return "";
}

// The index of the entry for port (and for a terminal rate its program); entries.size() for none.
size_t Find(const std::vector<Entry>& entries, const std::string& port, const std::string& program)
{
    for (size_t i = 0; i < entries.size(); ++i)
    {
        if (entries[i].port == port && entries[i].program == program)
        {
            return i;
        }
    }
    return entries.size();
}

// What is wrong with the text as a whole; empty when every line is sound.
std::string ParseText(const std::string& text, std::vector<Entry>* entries)
{
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();)
    {
        ++lineNumber;
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            return "line " + std::to_string(lineNumber) + " is cut short";
        }
        Entry entry;
        std::string fault = ParseLine(text.substr(start, end - start), &entry);
        if (fault.empty() && Find(*entries, entry.port, entry.program) != entries->size())
        {
            fault = "the port is named twice";
        }
        if (!fault.empty())
        {
            return "line " + std::to_string(lineNumber) + ": " + fault;
        }
        entries->push_back(entry);
        start = end + 1;
    }
    return "";
}

// The file's text, read no further than past what a sound file can hold; *fault left empty
// when it was read, or is not there (an empty text).
std::string ReadWhole(const std::string& path, std::string* fault)
{
    // Non-blocking, so that a pipe put in the file's place cannot stall the search.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno != ENOENT)
        {
            *fault = strerror(errno);
        }
        return "";
    }
    struct stat st;
    std::string text;
    if (fstat(fd, &st) != 0)
    {
        *fault = strerror(errno);
    }
    else if (!S_ISREG(st.st_mode))
    {
        *fault = "not a regular file";
    }
    else
    {
        char buffer[4096];
        while (text.size() <= FILE_MAX_BYTES)
        {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got < 0)
            {
                *fault = strerror(errno);
                break;
            }
            if (got == 0)
            {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        if (fault->empty() && text.size() > FILE_MAX_BYTES)
        {
            *fault = "larger than this program ever writes it";
        }
    }
    close(fd);
    return text;
}

Memory Load(const std::string& path)
{
    Memory memory;
    std::string fault;
    std::string text = ReadWhole(path, &fault);
    if (fault.empty())
    {
        fault = ParseText(text, &memory.entries);
    }
    if (!fault.empty())
    {
        memory.entries.clear();
        memory.damage = "Ignoring the remembered search answers in '" + path + "': " + fault;
    }
    return memory;
}

// Makes each missing folder of path's folder, 0700; existing ones are left as they are.
int MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
    {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        {
            return errno;
        }
    }
    return 0;
}

// Writes the entries as the file, whose folders are there.
bool Save(const std::string& path, const std::vector<Entry>& entries, std::string* reason)
{
    std::string text;
    for (const Entry& entry : entries)
    {
        text += EscapePort(KeyOf(entry)) + " " + entry.answer.protocol + " " +
                std::to_string(entry.answer.rate) + "\n";
    }
    int err = ReplaceFile(path, text.data(), text.size(), kFileMode);
    if (err != 0)
    {
        *reason = "Cannot write '" + path + "': " + strerror(err);
        return false;
    }
    return true;
}

bool Refuse(const char* why, std::string* reason)
{
    *reason = why;
    return false;
}

bool NoPath(std::string* reason)
{
    return Refuse("No folder for the remembered search answers: neither XDG_STATE_HOME nor HOME "
                  "is set to an absolute path, and the user has no home folder",
                  reason);
}

// Holds the lock beside the memory's file for its lifetime, once Take has succeeded. Another
// run may hold it for as long as one change takes; one that holds it far longer (stopped in a
// debugger, say) makes this run give up on its change rather than keep its search waiting.
class MemoryLock
{
  public:
    MemoryLock() = default;
    ~MemoryLock()
    {
        if (m_fd >= 0)
        {
            close(m_fd); // lets the lock go
        }
    }
    MemoryLock(const MemoryLock&) = delete;
    MemoryLock& operator=(const MemoryLock&) = delete;

    bool Take(const std::string& memoryPath, std::string* reason)
    {
        std::string path = memoryPath + kLockSuffix;
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                    kFileMode);
        if (m_fd < 0)
        {
            *reason = "Cannot lock '" + path + "': " + strerror(errno);
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(SEARCH_MEMORY_LOCK_WAIT_MS);
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno != EWOULDBLOCK && errno != EINTR)
            {
                *reason = "Cannot lock '" + path + "': " + strerror(errno);
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline)
            {
                *reason = "Cannot lock '" + path + "': another run held it for " +
                          std::to_string(SEARCH_MEMORY_LOCK_WAIT_MS / 1000) + " s";
                return false;
            }
            timespec pause = {0, kLockRetryNs};
            nanosleep(&pause, nullptr);
        }
        return true;
    }

  private:
    int m_fd = -1;
};

// Changes the memory under its lock: the file is read again under it, so that what another run
// wrote since this one read it is kept. `change` returns whether there is anything to write.
bool Update(const std::string& path, const std::function<bool(Memory*)>& change,
            std::string* reason)
{
    int err = MakeFolders(path);
    if (err != 0)
    {
        *reason = "Cannot write '" + path + "': " + strerror(err);
        return false;
    }
    MemoryLock lock;
    if (!lock.Take(path, reason))
    {
        return false;
    }
    Memory memory = Load(path);
    if (!change(&memory))
    {
        return true;
    }
    return Save(path, memory.entries, reason);
}

// No such path any more: a board unplugged for good, a pseudo-terminal closed, a by-id link
// whose device has gone. A port that cannot be looked at for another reason is kept.
bool PortIsGone(const std::string& port)
{
    struct stat st;
    return stat(port.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Keeps at most SEARCH_MEMORY_PORTS entries, the newest (the last) always among them: first to
// go are the oldest of those whose port has gone, then the least recently used.
void Trim(std::vector<Entry>* entries)
{
    size_t excess =
        entries->size() > SEARCH_MEMORY_PORTS ? entries->size() - SEARCH_MEMORY_PORTS : 0;
    if (excess == 0)
    {
        return;
    }
    size_t older = entries->size() - 1;
    std::vector<bool> drop(entries->size(), false);
    for (size_t i = 0; i < older && excess > 0; ++i)
    {
        if (PortIsGone((*entries)[i].port))
        {
            drop[i] = true;
            --excess;
        }
    }
    for (size_t i = 0; i < older && excess > 0; ++i)
    {
        if (!drop[i])
        {
            drop[i] = true;
            --excess;
        }
    }
    std::vector<Entry> kept;
    for (size_t i = 0; i < entries->size(); ++i)
    {
        if (!drop[i])
        {
            kept.push_back((*entries)[i]);
        }
    }
    entries->swap(kept);
}

// Makes entry the newest, in place of any older one for its key, and trims the rest. The entry
// is a copy: it may be one of the entries, which the erase moves.
bool KeepNewest(Memory* memory, Entry entry)
{
    std::vector<Entry>& entries = memory->entries;
    size_t at = Find(entries, entry.port, entry.program);
    if (at < entries.size())
    {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    }
    entries.push_back(std::move(entry));
    Trim(&entries);
    return true;
}

// The entry for the key, found without the lock: the file is only ever replaced whole, so it is
// read as one version or another. A hit counts as a use of the entry, which then moves to the
// newest place under the lock (unless it is there already, or the lock cannot be had: the
// order is only a guess at what will be needed, not worth a note).
bool LookUpEntry(const std::string& port, const std::string& program, SearchAnswer* answer,
                 std::string* note)
{
    note->clear();
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return false;
    }
    Memory memory = Load(path);
    *note = memory.damage;
    size_t at = Find(memory.entries, port, program);
    if (at == memory.entries.size())
    {
        return false;
    }
    *answer = memory.entries[at].answer;
    if (at + 1 < memory.entries.size())
    {
        std::string ignored;
        Update(
            path,
            [&](Memory* current)
            {
                size_t found = Find(current->entries, port, program);
                return found < current->entries.size() &&
                       KeepNewest(current, current->entries[found]);
            },
            &ignored);
    }
    return true;
}

bool RememberEntry(const Entry& entry, std::string* reason)
{
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return NoPath(reason);
    }
    return Update(
        path, [&](Memory* memory) { return KeepNewest(memory, entry); }, reason);
}

bool HasNul(const std::string& name)
{
    return name.find('\0') != std::string::npos;
}

} // namespace

std::string SearchMemoryPath()
{
    std::string state = StateHome();
    return state.empty() ? "" : state + "/tarvik/search";
}

bool SearchMemoryLookUp(const std::string& port, SearchAnswer* answer, std::string* note)
{
    return LookUpEntry(port, "", answer, note);
}

bool SearchMemoryRemember(const std::string& port, const SearchAnswer& answer, std::string* reason)
{
    if (port.empty() || port.size() > SEARCH_MEMORY_PORT_NAME_MAX || HasNul(port))
    {
        return Refuse("The port's name is empty, too long or not a path to remember", reason);
    }
    if (!IsProtocolName(answer.protocol))
    {
        return Refuse("The protocol's name is not one to remember", reason);
    }
    if (answer.rate == 0)
    {
        return Refuse("A rate of 0 is not one to remember", reason);
    }
    return RememberEntry(Entry{port, "", answer}, reason);
}

bool SearchMemoryLookUpTerminalRate(const std::string& port, const std::string& program,
                                    uint32_t* rate, std::string* note)
{
    SearchAnswer answer;
    if (program.empty() || !LookUpEntry(port, program, &answer, note))
    {
        return false;
    }
    *rate = answer.rate;
    return true;
}

bool SearchMemoryRememberTerminalRate(const std::string& port, const std::string& program,
                                      uint32_t rate, std::string* reason)
{
    if (port.empty() || program.empty() || HasNul(port) || HasNul(program) ||
        port.size() + 1 + program.size() > SEARCH_MEMORY_PORT_NAME_MAX)
    {
        return Refuse("The port's and the program's names are empty, too long together or not "
                      "paths to remember",
                      reason);
    }
    if (rate == 0)
    {
        return Refuse("A rate of 0 is not one to remember", reason);
    }
    return RememberEntry(Entry{port, program, SearchAnswer{kTerminalRate, rate}}, reason);
}

bool SearchMemoryForget(const std::string& port, std::string* reason)
{
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return NoPath(reason);
    }
    return Update(
        path,
        [&](Memory* memory)
        {
            size_t at = Find(memory->entries, port, "");
            if (at < memory->entries.size())
            {
                memory->entries.erase(memory->entries.begin() + static_cast<std::ptrdiff_t>(at));
                return true;
            }
            return !memory->damage.empty();
        },
        reason);
}
