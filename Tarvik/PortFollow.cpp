#include "PortFollow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "PortIdentity.h"

namespace
{

// The character device `path` leads to; 0 for none.
dev_t DeviceAt(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a device that comes up in `folder` under `name` may be a USB board's port: in /dev only
// the USB serial devices' names (other character devices come and go for reasons of their own),
// in /dev/pts none (a pseudo-terminal is no board's), elsewhere (a folder of links) any.
bool MayBeBoardsPort(const std::string& folder, const char* name)
{
    if (folder == "/dev")
    {
        return strncmp(name, "ttyACM", 6) == 0 || strncmp(name, "ttyUSB", 6) == 0;
    }
    return folder != "/dev/pts";
}

void AddDevices(const std::string& folder, std::set<std::string>* devices)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
    {
        return;
    }
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.' || !MayBeBoardsPort(folder, entry->d_name))
        {
            continue;
        }
        std::string path = (folder == "/" ? "" : folder) + "/" + entry->d_name;
        if (DeviceAt(path) != 0)
        {
            devices->insert(path);
        }
    }
    closedir(dir);
}

bool SameUsbDevice(const UsbDevice& a, const UsbDevice& b)
{
    return a.usbPath == b.usbPath && a.vendor == b.vendor && a.product == b.product &&
           a.serial == b.serial;
}

std::string UsbId(const UsbDevice& device)
{
    char id[16];
    snprintf(id, sizeof id, "%04x:%04x", device.vendor, device.product);
    return id;
}

} // namespace

UsbDevice UsbDeviceAt(const std::string& path)
{
    UsbDevice device;
    PortIdentity identity;
    if (!IdentifyPort(path, &identity) || !identity.usb)
    {
        return device;
    }
    device.usbPath = identity.usbPath;
    device.serial = identity.serial;
    device.vendor = identity.vendor;
    device.product = identity.product;
    device.isBootloader = identity.board != nullptr && identity.board->bootloader;
    return device;
}

std::set<std::string> PortFollow::Devices() const
{
    std::set<std::string> devices;
    for (const std::string& folder : m_folders)
    {
        AddDevices(folder, &devices);
    }
    return devices;
}

void PortFollow::Begin(const std::string& path, Wanted wanted, const UsbDevice& board)
{
    m_path = path;
    m_wanted = wanted;
    m_board = board;
    m_folders = {FolderOf(path), ByIdFolder()};
    // Where the devices can be told apart, the bootloader may come up anywhere in /dev: a port
    // named by its by-id link comes back as a ttyACM beside none of its names.
    if (board.Known())
    {
        m_folders.push_back(FolderOf(FolderOf(ByIdFolder())));
    }
    m_device = DeviceAt(path);
    m_deviceAtBegin = m_device != 0 ? UsbDeviceAt(path) : UsbDevice();
    m_wentAway = m_device == 0;
    bool newNames = wanted == Wanted::Bootloader;
    m_before = newNames ? Devices() : std::set<std::string>();
    m_passedOver.clear();
}

// The ports to try now, one name per device, in the order they are preferred: the old name back,
// a new name beside it (ttyACM1 beside ttyACM0), then a new stable name.
std::vector<std::string> PortFollow::Candidates()
{
    std::vector<std::string> ports;
    std::set<dev_t> devices;
    auto add = [&](const std::string& port)
    {
        dev_t device = DeviceAt(port);
        if (device != 0 && devices.insert(device).second)
        {
            ports.push_back(port);
        }
    };
    dev_t device = DeviceAt(m_path);
    if (device == 0)
    {
        m_wentAway = true;
    }
    else if (m_wentAway || device != m_device || UsbDeviceChanged())
    {
        add(m_path);
    }
    if (m_wanted != Wanted::Bootloader)
    {
        return ports;
    }
    std::set<std::string> now = Devices();
    std::string byId = ByIdFolder() + "/";
    for (bool stable : {false, true})
    {
        for (const std::string& port : now)
        {
            bool isStable = port.compare(0, byId.size(), byId) == 0;
            if (isStable == stable && port != m_path && m_before.count(port) == 0)
            {
                add(port);
            }
        }
    }
    return ports;
}

// The node at `path` is another USB device's than at Begin, although it is the same character
// device: a ttyACM0 that comes back gets its old minor number again, and a look may miss the
// moment it was gone.
bool PortFollow::UsbDeviceChanged() const
{
    if (!m_deviceAtBegin.Known())
    {
        return false;
    }
    UsbDevice now = UsbDeviceAt(m_path);
    return now.Known() && !SameUsbDevice(now, m_deviceAtBegin);
}

// A port is the board's when its USB device sits where the board does. A serial number alone
// does not say so: the sketches of one kind of board often give the same one, and Caterina gives
// none. Where the board's device is not known, nothing says a port is not its.
bool PortFollow::IsTheBoards(const std::string& port, Look* look)
{
    if (!m_board.Known())
    {
        return true;
    }
    UsbDevice device = UsbDeviceAt(port);
    std::string why;
    if (!device.Known())
    {
        why = "it shows no USB device";
    }
    else if (device.usbPath != m_board.usbPath)
    {
        why = "it is the USB device at " + device.usbPath + ", not the board at " + m_board.usbPath;
        if (!device.serial.empty() && device.serial == m_board.serial)
        {
            why += " (whose serial number it gives too)";
        }
    }
    else if (m_wanted == Wanted::Application && device.isBootloader)
    {
        why = "it is the board's bootloader (" + UsbId(device) + "), not its application";
    }
    if (why.empty())
    {
        return true;
    }
    if (m_passedOver.insert(port + '\n' + why).second)
    {
        look->passedOver.push_back("Passed over '" + port + "': " + why);
    }
    return false;
}

PortFollow::Look PortFollow::LookOnce()
{
    Look look;
    std::vector<std::string> ours;
    for (const std::string& port : Candidates())
    {
        if (IsTheBoards(port, &look))
        {
            ours.push_back(port);
        }
    }
    if (ours.size() >= 2)
    {
        look.outcome = Look::Outcome::TwoPorts;
        look.port = ours[0];
        look.other = ours[1];
    }
    else if (ours.size() == 1)
    {
        look.outcome = Look::Outcome::Found;
        look.port = ours[0];
        look.byNameAlone = !m_board.Known();
    }
    return look;
}
