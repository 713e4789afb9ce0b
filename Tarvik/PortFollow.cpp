#include "PortFollow.h"

#include <cstdlib>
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

} // namespace

std::set<std::string> PortFollow::Devices() const
{
    std::set<std::string> devices;
    AddDevices(m_folder, &devices);
    AddDevices(ByIdFolder(), &devices);
    return devices;
}

void PortFollow::Begin(const std::string& path, bool newNamesToo)
{
    m_path = path;
    m_folder = FolderOf(path);
    m_newNamesToo = newNamesToo;
    m_device = DeviceAt(path);
    m_wentAway = m_device == 0;
    m_before = newNamesToo ? Devices() : std::set<std::string>();
}

bool PortFollow::Look(std::string* found)
{
    dev_t device = DeviceAt(m_path);
    bool there = device != 0;
    if (!there)
    {
        m_wentAway = true;
    }
    else if (m_wentAway || device != m_device)
    {
        *found = m_path;
        return true;
    }
    if (!m_newNamesToo)
    {
        return false;
    }
    // A new name beside the old one first (ttyACM1 beside ttyACM0), then a new stable name.
    std::set<std::string> now = Devices();
    std::string byId = ByIdFolder() + "/";
    for (bool stable : {false, true})
    {
        for (const std::string& device : now)
        {
            bool isStable = device.compare(0, byId.size(), byId) == 0;
            if (isStable == stable && device != m_path && m_before.count(device) == 0)
            {
                *found = device;
                return true;
            }
        }
    }
    return false;
}
