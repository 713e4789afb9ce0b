/*
 * Imitates, under a root folder, the sysfs and udev entries that Linux shows for one USB serial
 * device, so a program that looks up ttys there finds it. prepare() has to run before a device is
 * added, since the class and by-id folders that hold the links are made only there.
 * UsbCdcPort::attach() then calls addDevice(), makes the node's own link, and calls
 * addUdevLinks(), whose link points at that node. The tty name taken from the link stands for "a
 * device is present": the paths are built from it, and remove() does nothing while it is empty.
 * Failures come back as false with the reason in `error`.
 */
#include "UsbDeviceTree.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The PCI host controller of every bus in the tree: only the part below it tells devices apart.
const char kHostController[] = "/sys/devices/pci0000:00/0000:00:14.0";
const char kTtyClass[] = "/sys/class/tty";
const char kById[] = "/dev/serial/by-id";
// The CDC ACM function is the device's first interface, the one its tty hangs from.
const char kInterfaceSuffix[] = ":1.0";

// Makes each missing folder on the way down: "/a/b" gives "/a", then "/a/b". The search starts at
// 1 to pass over the leading slash, and at the end npos makes substr() return the whole path.
// Existing folders are accepted, so devices can share parents.
bool MakeFolder(const std::string& path, std::string& error)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        {
            error = "cannot make " + part + ": " + strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

bool MakeLink(const std::string& target, const std::string& link, std::string& error)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
    {
        error = "cannot link " + link + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A sysfs attribute: its value and a line end.
bool WriteAttribute(const std::string& path, const std::string& value, std::string& error)
{
    std::string text = value + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, so a cut-off value is not reported as written.
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        error = "cannot write " + path + ": " + strerror(errno);
    return written;
}

// Gives an empty string when the path does not exist, which callers must check before comparing.
std::string Resolved(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

// "ttyACM0" gives ".", "/ttyACM0" gives "/", and "/dev/ttyACM0" gives "/dev".
std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LinkTarget(const std::string& link)
{
    char target[PATH_MAX];
    // readlink() does not terminate what it writes, so the string is built from the returned
    // length.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : "";
}

// With neither '/' nor '.' allowed, the name stays a single entry when it is joined to a folder.
bool ValidTtyName(const std::string& name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// A decimal number from 1 to `most` at `at` in `text`, without a leading zero; `at` goes past it.
bool TakeNumber(const std::string& text, size_t& at, unsigned most)
{
    size_t start = at;
    unsigned value = 0;
    // Three digits at most keep the value from overflowing. Of "1271-2" this takes 127 and leaves
    // `at` on the second '1', which the caller rejects because it expects '-'.
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])) && at - start < 3)
        value = value * 10 + unsigned(text[at++] - '0');
    return at > start && text[start] != '0' && value <= most;
}

// The USB path's bus and ports: "1-2.3" as "1", {"2", "3"}.
void SplitUsbPath(const std::string& usbPath, std::string& bus, std::vector<std::string>& ports)
{
    size_t dash = usbPath.find('-');
    bus = usbPath.substr(0, dash);
    // Needs a path that has its dash, and appends to `ports` without clearing it. For "1-2.3",
    // `at` goes 2, 4, 6, and 6 is past the size of 5, which ends the loop.
    for (size_t at = dash + 1; at <= usbPath.size();)
    {
        size_t dot = usbPath.find('.', at);
        size_t end = dot == std::string::npos ? usbPath.size() : dot;
        ports.push_back(usbPath.substr(at, end - at));
        at = end + 1;
    }
}

// udev's encoding of a descriptor string in a by-id name: white space becomes '_', and so does
// every character outside the few a device name may hold.
std::string ByIdPart(const std::string& text)
{
    std::string part;
    for (char c : text)
    {
        bool kept = isalnum(static_cast<unsigned char>(c)) || strchr("#+-.:=@_", c) != nullptr;
        // strchr() also matches the terminating null of its list, so a null character has to be
        // ruled out separately.
        part += kept && c != '\0' ? c : '_';
    }
    return part;
}

// The result is ignored because remove() also runs over a half-built tree, where some entries were
// never made.
void RemoveEntry(const std::string& path)
{
    unlink(path.c_str());
}

void RemoveFolder(const std::string& path)
{
    rmdir(path.c_str());
}

// addDevice() pairs these by index with its `values`, so both lists must keep the same order and
// length; remove() deletes by the same names.
const char* const kDeviceAttributes[] = {"idVendor", "idProduct", "manufacturer", "product",
                                         "serial",   "busnum",    "devpath"};
const char* const kInterfaceAttributes[] = {"bInterfaceNumber", "bInterfaceClass"};

} // namespace

UsbDeviceTree::UsbDeviceTree(std::string root, std::string usbPath)
    : m_root(std::move(root)), m_usbPath(std::move(usbPath))
{
    // Paths are joined as root plus "/...", so trailing slashes go; a root of "/" alone is kept.
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

UsbDeviceTree::~UsbDeviceTree()
{
    remove();
}

bool UsbDeviceTree::ValidUsbPath(const std::string& usbPath)
{
    size_t at = 0;
    if (!TakeNumber(usbPath, at, 127) || at == usbPath.size() || usbPath[at++] != '-')
        return false;
    for (int tier = 1; tier <= 7; tier++)
    {
        if (!TakeNumber(usbPath, at, 31))
            return false;
        if (at == usbPath.size())
            return true;
        if (usbPath[at++] != '.')
            return false;
    }
    // Reached when a seventh port is followed by another '.', as in "1-1.1.1.1.1.1.1.1".
    return false;
}

bool UsbDeviceTree::ValidSerial(const std::string& serial)
{
    if (serial.empty() || serial.size() > 126)
        return false;
    // Where char is signed, bytes above 0x7f are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : serial)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

bool UsbDeviceTree::prepare(std::string& error)
{
    return MakeFolder(m_root + kTtyClass, error) && MakeFolder(m_root + kById, error);
}

bool UsbDeviceTree::canHoldNode(const std::string& link, std::string& error) const
{
    // Both folders are resolved before comparing, so a relative path or one through symbolic links
    // still matches. The link itself need not exist yet.
    std::string dev = Resolved(m_root + "/dev");
    if (dev.empty() || Resolved(FolderOf(link)) != dev || !ValidTtyName(BaseName(link)))
    {
        error = link + " is no tty's node in " + m_root + "/dev";
        return false;
    }
    return true;
}

bool UsbDeviceTree::ttyNameTaken(const std::string& link) const
{
    struct stat entry;
    std::string name = BaseName(link);
    // lstat() makes a dangling class link count as taken. The device's own present name does not
    // count.
    return name != m_ttyName && lstat((m_root + kTtyClass + "/" + name).c_str(), &entry) == 0;
}

std::string UsbDeviceTree::deviceDir() const
{
    std::string bus;
    std::vector<std::string> ports;
    SplitUsbPath(m_usbPath, bus, ports);
    // A device behind hubs hangs from each of them in turn: usb1/1-2/1-2.3.
    std::string dir = m_root + kHostController + "/usb" + bus;
    std::string name = bus + "-";
    for (size_t i = 0; i < ports.size(); i++)
    {
        name += (i == 0 ? "" : ".") + ports[i];
        dir += "/" + name;
    }
    return dir;
}

std::string UsbDeviceTree::interfaceDir() const
{
    return deviceDir() + "/" + m_usbPath + kInterfaceSuffix;
}

std::string UsbDeviceTree::ttyDir() const
{
    return interfaceDir() + "/tty/" + m_ttyName;
}

std::string UsbDeviceTree::classLink() const
{
    return m_root + kTtyClass + "/" + m_ttyName;
}

bool UsbDeviceTree::addDevice(const UsbDescriptor& device, const std::string& link,
                              std::string& error)
{
    remove();
    m_device = device;
    // Set before anything is created, so that remove() can undo a partly made device.
    m_ttyName = BaseName(link);
    char vendor[8];
    char product[8];
    snprintf(vendor, sizeof vendor, "%04x", device.vendor);
    snprintf(product, sizeof product, "%04x", device.product);
    std::string bus;
    std::vector<std::string> ports;
    SplitUsbPath(m_usbPath, bus, ports);
    const std::string values[] = {vendor,
                                  product,
                                  device.manufacturer,
                                  device.productName,
                                  device.serial,
                                  bus,
                                  m_usbPath.substr(m_usbPath.find('-') + 1)};
    std::string dir = deviceDir();
    bool made = MakeFolder(dir, error);
    // An empty value gets no file. After the first failure `made` stays false, so later steps are
    // skipped and `error` keeps the first reason.
    for (size_t i = 0; made && i < sizeof values / sizeof values[0]; i++)
        made =
            values[i].empty() || WriteAttribute(dir + "/" + kDeviceAttributes[i], values[i], error);
    // The CDC ACM control interface: number 0, class 2 (communications).
    made = made && MakeFolder(interfaceDir(), error) &&
           WriteAttribute(interfaceDir() + "/bInterfaceNumber", "00", error) &&
           WriteAttribute(interfaceDir() + "/bInterfaceClass", "02", error);
    // Seen from tty/<name>, "../../.." is the device's folder, so the target leads back to the
    // interface. The class link's target drops the root and the four characters of "/sys", because
    // "../.." from /sys/class/tty is already /sys.
    made = made && MakeFolder(ttyDir(), error) &&
           MakeLink("../../../" + m_usbPath + kInterfaceSuffix, ttyDir() + "/device", error);
    // The class link last: through it a reader finds the device, whole by then.
    made = made && MakeLink("../.." + ttyDir().substr(m_root.size() + 4), classLink(), error);
    if (!made)
        remove();
    return made;
}

bool UsbDeviceTree::addUdevLinks(std::string& error)
{
    // A device without a serial gets no by-id link, and that is a success.
    if (m_ttyName.empty() || m_device.serial.empty())
        return true;
    // usb-<manufacturer>_<product>_<serial>-if<the interface's number>
    std::string link = m_root + kById + "/usb-" + ByIdPart(m_device.manufacturer) + "_" +
                       ByIdPart(m_device.productName) + "_" + ByIdPart(m_device.serial) + "-if00";
    // Two devices that give the same name: udev points it at the one that came last.
    RemoveEntry(link);
    if (!MakeLink("../../" + m_ttyName, link, error))
        return false;
    m_byIdLink = link;
    return true;
}

// Takes the class link away first, so no reader is led into a tree being dismantled, then works
// from the innermost entries outwards, as rmdir() only removes empty folders. Folders above the
// device's own are left in place.
void UsbDeviceTree::remove()
{
    if (m_ttyName.empty())
        return;
    RemoveEntry(classLink());
    RemoveEntry(ttyDir() + "/device");
    RemoveFolder(ttyDir());
    RemoveFolder(interfaceDir() + "/tty");
    for (const char* attribute : kInterfaceAttributes)
        RemoveEntry(interfaceDir() + "/" + attribute);
    RemoveFolder(interfaceDir());
    for (const char* attribute : kDeviceAttributes)
        RemoveEntry(deviceDir() + "/" + attribute);
    // A folder that still holds something (a device behind it, when the path named a hub) stays.
    RemoveFolder(deviceDir());
    // If another device has since taken over the by-id name, the link points at that device's tty
    // and must stay.
    if (!m_byIdLink.empty() && LinkTarget(m_byIdLink) == "../../" + m_ttyName)
        RemoveEntry(m_byIdLink);
    m_byIdLink.clear();
    // Cleared last, since the paths above are built from it; a second call then returns at once.
    m_ttyName.clear();
}
