#include "PortFollow.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace
{

bool IsCharDevice(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The stable names udev gives USB serial devices; tests lay out a tree of their own.
std::string ByIdFolder()
{
    const char* root = getenv("TARVIK_DEV_ROOT");
    std::string dev = root != nullptr && root[0] != '\0' ? std::string(root) + "/dev" : "/dev";
    return dev + "/serial/by-id";
}

// The serial devices in `folder`: in /dev only the terminals (the other character devices come
// and go for reasons of their own), elsewhere every character device.
void AddDevices(const std::string& folder, bool ttyOnly, std::set<std::string>* devices)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
    {
        return;
    }
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.' || (ttyOnly && strncmp(entry->d_name, "tty", 3) != 0))
        {
            continue;
        }
        std::string path = (folder == "/" ? "" : folder) + "/" + entry->d_name;
        if (IsCharDevice(path))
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
    AddDevices(m_folder, m_folder == "/dev", &devices);
    AddDevices(ByIdFolder(), false, &devices);
    return devices;
}

void PortFollow::Begin(const std::string& path, bool newNamesToo)
{
    m_path = path;
    m_folder = FolderOf(path);
    m_newNamesToo = newNamesToo;
    m_wentAway = !IsCharDevice(path);
    m_before = newNamesToo ? Devices() : std::set<std::string>();
}

bool PortFollow::Look(std::string* found)
{
    bool there = IsCharDevice(m_path);
    if (!there)
    {
        m_wentAway = true;
    }
    else if (m_wentAway)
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
