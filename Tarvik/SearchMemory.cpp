#include "SearchMemory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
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

struct Entry
{
    std::string port;
    SearchAnswer answer;
};

struct Memory
{
    std::vector<Entry> entries; // oldest first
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
    if (!UnescapePort(line.substr(0, first), &entry->port))
    {
        return "the port name is not one this program writes";
    }
    entry->answer.protocol = line.substr(first + 1, second - first - 1);
    if (!IsProtocolName(entry->answer.protocol))
    {
        return "the protocol name is not one this program writes";
    }
    if (!ParseRate(line.substr(second + 1), &entry->answer.rate))
    {
        return "the rate is not a number";
    }
    return "";
}

const Entry* Find(const std::vector<Entry>& entries, const std::string& port)
{
    for (const Entry& entry : entries)
    {
        if (entry.port == port)
        {
            return &entry;
        }
    }
    return nullptr;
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
        if (lineNumber > SEARCH_MEMORY_PORTS)
        {
            return "more than " + std::to_string(SEARCH_MEMORY_PORTS) + " ports";
        }
        Entry entry;
        std::string fault = ParseLine(text.substr(start, end - start), &entry);
        if (fault.empty() && Find(*entries, entry.port) != nullptr)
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

bool Save(const std::string& path, const std::vector<Entry>& entries, std::string* reason)
{
    std::string text;
    for (const Entry& entry : entries)
    {
        text += EscapePort(entry.port) + " " + entry.answer.protocol + " " +
                std::to_string(entry.answer.rate) + "\n";
    }
    int err = MakeFolders(path);
    if (err == 0)
    {
        err = ReplaceFile(path, text.data(), text.size(), kFileMode);
    }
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

// Drops port's entry; whether there was one.
bool Erase(std::vector<Entry>* entries, const std::string& port)
{
    for (auto it = entries->begin(); it != entries->end(); ++it)
    {
        if (it->port == port)
        {
            entries->erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

std::string SearchMemoryPath()
{
    std::string state = StateHome();
    return state.empty() ? "" : state + "/tarvik/search";
}

bool SearchMemoryLookUp(const std::string& port, SearchAnswer* answer, std::string* note)
{
    note->clear();
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return false;
    }
    Memory memory = Load(path);
    *note = memory.damage;
    const Entry* entry = Find(memory.entries, port);
    if (entry == nullptr)
    {
        return false;
    }
    *answer = entry->answer;
    return true;
}

bool SearchMemoryRemember(const std::string& port, const SearchAnswer& answer, std::string* reason)
{
    if (port.empty() || port.size() > SEARCH_MEMORY_PORT_NAME_MAX)
    {
        return Refuse("The port's name is empty or too long to remember", reason);
    }
    if (!IsProtocolName(answer.protocol))
    {
        return Refuse("The protocol's name is not one to remember", reason);
    }
    if (answer.rate == 0)
    {
        return Refuse("A rate of 0 is not one to remember", reason);
    }
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return NoPath(reason);
    }
    Memory memory = Load(path);
    Erase(&memory.entries, port);
    memory.entries.push_back(Entry{port, answer});
    if (memory.entries.size() > SEARCH_MEMORY_PORTS)
    {
        memory.entries.erase(memory.entries.begin(), memory.entries.end() - SEARCH_MEMORY_PORTS);
    }
    return Save(path, memory.entries, reason);
}

bool SearchMemoryForget(const std::string& port, std::string* reason)
{
    std::string path = SearchMemoryPath();
    if (path.empty())
    {
        return NoPath(reason);
    }
    Memory memory = Load(path);
    if (!Erase(&memory.entries, port) && memory.damage.empty())
    {
        return true;
    }
    return Save(path, memory.entries, reason);
}
