#include "PortIdentity.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// Where the system's folders are read from: "" for the system's own, otherwise the root of a
// test's tree, without a trailing '/'.
static std::string RootFrom(const char* variable)
{
    const char* value = getenv(variable);
    std::string root = value != nullptr ? value : "";
    while (!root.empty() && root.back() == '/')
    {
        root.pop_back();
    }
    return root;
}

static std::string SysRoot()
{
    return RootFrom("TARVIK_SYSFS_ROOT");
}

static std::string DevRoot()
{
    return RootFrom("TARVIK_DEV_ROOT");
}

static const char gDevDir[] = "/dev/";
static const char gByIdDir[] = "/dev/serial/by-id";

std::string ByIdFolder()
{
    return DevRoot() + gByIdDir;
}

// The path with every symbolic link resolved; "" when it leads nowhere.
static std::string Resolved(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

static std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string ParentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

static bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The first line of a sysfs attribute, without its line end; "" when there is none.
static std::string ReadAttribute(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "r"))
    {
        char line[256];
        if (fgets(line, sizeof line, file) != nullptr)
        {
            line[strcspn(line, "\r\n")] = '\0';
            text = line;
        }
        fclose(file);
    }
    return text;
}

static bool ReadHexId(const std::string& path, uint16_t* id)
{
    std::string text = ReadAttribute(path);
    char* end = nullptr;
    unsigned long value = strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xffff)
    {
        return false;
    }
    *id = uint16_t(value);
    return true;
}

// The kernel's folder of the tty: /sys/class/tty/NAME.
static std::string TtyClassDir(const std::string& ttyName)
{
    return SysRoot() + "/sys/class/tty/" + ttyName;
}

static bool IsListedTty(const std::string& name)
{
    return !name.empty() && Exists(TtyClassDir(name) + "/device");
}

// The name of the last node in the test's /dev that the links from `path` pass through; "" for
// none.
static std::string LastTreeNodeOnTheWay(const std::string& path)
{
    std::string devDir = Resolved(DevRoot() + gDevDir);
    std::string node;
    std::string at = path;
    // As many links as the kernel follows in one path.
    for (int hop = 0; hop < 40; ++hop)
    {
        std::string folder = Resolved(ParentOf(at));
        if (folder.empty())
        {
            break;
        }
        if (folder == devDir)
        {
            node = BaseName(at);
        }
        char target[PATH_MAX];
        ssize_t length = readlink(at.c_str(), target, sizeof target - 1);
        if (length <= 0)
        {
            break;
        }
        std::string next(target, size_t(length));
        at = next[0] == '/' ? next : folder + "/" + next;
    }
    return node;
}

// The kernel's name for the terminal that `path` leads to: the name of the node at the end of its
// links. In a test's tree the node may instead be a link in the tree's /dev to a pseudo-terminal
// that plays the device (a simulated board's port): the name of that link is the kernel's then.
static std::string KernelName(const std::string& path)
{
    std::string name = BaseName(Resolved(path));
    if (SysRoot().empty() || name.empty() || IsListedTty(name))
    {
        return name;
    }
    std::string node = LastTreeNodeOnTheWay(path);
    return IsListedTty(node) ? node : name;
}

// The USB device that the tty belongs to is the first folder above its device that carries a
// vendor and product: the interface's parent for a CDC-ACM port (ttyACM), one further up for
// a USB serial converter's port (ttyUSB), which has a device folder of its own.
static void ReadUsbIdentity(PortIdentity* identity)
{
    std::string device = Resolved(TtyClassDir(identity->ttyName) + "/device");
    std::string top = Resolved(SysRoot() + "/sys");
    for (std::string dir = device; !dir.empty() && dir.size() > top.size(); dir = ParentOf(dir))
    {
        if (ReadHexId(dir + "/idVendor", &identity->vendor) &&
            ReadHexId(dir + "/idProduct", &identity->product))
        {
            identity->usb = true;
            identity->usbPath = BaseName(dir);
            identity->serial = ReadAttribute(dir + "/serial");
            identity->productText = ReadAttribute(dir + "/product");
            identity->board = LookUpBoard(identity->vendor, identity->product);
            return;
        }
    }
}

// The by-id link that leads to the tty, the first by name; "" when none does.
static std::string FindById(const std::string& ttyName)
{
    std::string dir = ByIdFolder();
    DIR* links = opendir(dir.c_str());
    if (links == nullptr)
    {
        return "";
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(links))
    {
        if (entry->d_name[0] != '.' && KernelName(dir + "/" + entry->d_name) == ttyName)
        {
            names.push_back(entry->d_name);
        }
    }
    closedir(links);
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : std::string(gByIdDir) + "/" + names.front();
}

static void Complete(PortIdentity* identity)
{
    identity->byId = FindById(identity->ttyName);
    ReadUsbIdentity(identity);
}

// Where to read the path: a bare name is in /dev, as the port's own name is taken, and /dev is
// the test's when it has one.
static std::string WhereToRead(const std::string& path)
{
    std::string absolute = path.empty() || path[0] != '/' ? gDevDir + path : path;
    bool inDev = absolute.compare(0, sizeof(gDevDir) - 1, gDevDir) == 0;
    return inDev ? DevRoot() + absolute : absolute;
}

bool IdentifyPort(const std::string& path, PortIdentity* identity)
{
    *identity = PortIdentity();
    identity->path = path;
    std::string name = KernelName(WhereToRead(path));
    if (!IsListedTty(name))
    {
        return false;
    }
    identity->ttyName = name;
    Complete(identity);
    return true;
}

// A serial driver registers a tty for each of its slots, also those with no UART behind them
// (ttyS1 to ttyS31 on most PCs); the serial core says "0" as their type.
static bool IsEmptyUartSlot(const std::string& ttyName)
{
    std::string type = ReadAttribute(TtyClassDir(ttyName) + "/type");
    return type == "0";
}

// "ttyACM10" as ("ttyACM", 10), so that ports sort by their number, not by its digits.
static std::pair<std::string, long> SortKey(const std::string& name)
{
    size_t digits = name.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(name[digits - 1])))
    {
        --digits;
    }
    long number = digits < name.size() ? strtol(name.c_str() + digits, nullptr, 10) : -1;
    return {name.substr(0, digits), number};
}

std::string OpenablePath(const PortIdentity& identity)
{
    return WhereToRead(identity.path);
}

std::vector<PortIdentity> ListSerialPorts()
{
    std::vector<std::string> names;
    std::string classDir = SysRoot() + "/sys/class/tty";
    if (DIR* ttys = opendir(classDir.c_str()))
    {
        while (dirent* entry = readdir(ttys))
        {
            std::string name = entry->d_name;
            // The virtual consoles and the pseudo-terminals have no device behind them.
            if (name[0] != '.' && Exists(TtyClassDir(name) + "/device") && !IsEmptyUartSlot(name))
            {
                names.push_back(name);
            }
        }
        closedir(ttys);
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return SortKey(a) < SortKey(b); });
    std::vector<PortIdentity> ports;
    for (const std::string& name : names)
    {
        PortIdentity identity;
        identity.path = gDevDir + name;
        identity.ttyName = name;
        Complete(&identity);
        ports.push_back(identity);
    }
    return ports;
}

static std::string UsbId(const PortIdentity& port)
{
    if (!port.usb)
    {
        return "-";
    }
    char id[16];
    snprintf(id, sizeof id, "%04x:%04x", port.vendor, port.product);
    return id;
}

static std::string BoardText(const PortIdentity& port)
{
    if (port.board != nullptr)
    {
        return port.board->name;
    }
    return port.usb && !port.productText.empty() ? "Unknown (" + port.productText + ")" : "Unknown";
}

static std::string ProtocolText(const PortIdentity& port)
{
    const KnownBoard* board = port.board;
    if (board == nullptr || !board->isBoard)
    {
        return "-";
    }
    if (board->touch)
    {
        return std::string(ProtocolOf(board->protocol).name) +
               (board->bootloader ? " (its bootloader runs now)" : " after the 1200-baud touch");
    }
    return std::string(ProtocolOf(board->protocol).name) + " at " + std::to_string(board->baudRate);
}

// The length of the multi-byte UTF-8 sequence at `at` when it is well formed (no overlong form,
// no surrogate, nothing past U+10FFFF), else 0.
static size_t Utf8SequenceLength(const std::string& text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0xC2 || lead > 0xF4)
    {
        return 0;
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The range of the second byte, which is where the overlong, surrogate and too-high forms
    // show; the bytes after it are any continuation byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0)
    {
        low = 0xA0;
    }
    else if (lead == 0xED)
    {
        high = 0x9F;
    }
    else if (lead == 0xF0)
    {
        low = 0x90;
    }
    else if (lead == 0xF4)
    {
        high = 0x8F;
    }
    if (at + length > text.size())
    {
        return 0;
    }
    for (size_t i = 1; i < length; ++i)
    {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
        {
            return 0;
        }
    }
    return length;
}

// Text that a device chose (its product string, or a name made of it) as it may go to a
// terminal: a USB gadget names itself as it likes, and a C0 or C1 control, DEL or an escape
// sequence would act on the terminal (set its title, clear the screen) instead of being shown.
// Each such byte, and each byte that is not part of well-formed UTF-8, becomes '?'.
static std::string Printable(const std::string& text)
{
    std::string shown;
    for (size_t at = 0; at < text.size();)
    {
        unsigned char ch = static_cast<unsigned char>(text[at]);
        if (ch < 0x80)
        {
            shown += ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
            at++;
            continue;
        }
        size_t length = Utf8SequenceLength(text, at);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        bool c1 = length == 2 && ch == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (length == 0 || c1)
        {
            shown += '?';
            at += c1 ? 2 : 1;
            continue;
        }
        shown.append(text, at, length);
        at += length;
    }
    return shown;
}

// How many columns the printable text takes: a character each, whatever its bytes.
static size_t Columns(const std::string& text)
{
    size_t columns = 0;
    for (char ch : text)
    {
        columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }
    return columns;
}

int PrintPortList(FILE* out)
{
    std::vector<PortIdentity> ports = ListSerialPorts();
    if (ports.empty())
    {
        fprintf(out, "No serial ports found\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {
        {"Port", "USB ID", "Board", "Protocol", "By-id name"}};
    for (const PortIdentity& port : ports)
    {
        rows.push_back({Printable(port.path), UsbId(port), Printable(BoardText(port)),
                        ProtocolText(port), port.byId.empty() ? "-" : Printable(port.byId)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
    {
        for (size_t i = 0; i < row.size(); ++i)
        {
            widths[i] = std::max(widths[i], Columns(row[i]));
        }
    }
    for (const auto& row : rows)
    {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
        {
            line += row[i];
            if (i + 1 < row.size())
            {
                line += std::string(widths[i] - Columns(row[i]) + 2, ' ');
            }
        }
        fprintf(out, "%s\n", line.c_str());
    }
    return 0;
}
