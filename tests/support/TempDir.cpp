/*
 * Makes a uniquely named folder under /tmp, fills and lists it for a test, and deletes it on
 * destruction.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/tarvik-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made)
    {
        throw std::runtime_error("cannot make a temporary folder");
    }
    m_path = made;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports failure without throwing, as a destructor needs.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::file(const std::string& name, const std::string& contents) const
{
    std::string path = at(name);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

std::set<std::string> TempDir::names() const
{
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_path))
    {
        found.insert(entry.path().filename().string());
    }
    return found;
}
