// A temporary folder for a test, removed with everything in it when the test ends.
#pragma once

#include <set>
#include <string>

class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // The path of `name` in the folder.
    std::string at(const std::string& name) const { return m_path + "/" + name; }
    // Writes `contents` to `name` in the folder; its path.
    std::string file(const std::string& name, const std::string& contents) const;
    // What the folder holds now, by name.
    std::set<std::string> names() const;

  private:
    std::string m_path;
};
