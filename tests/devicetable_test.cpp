// The device table against avrdude's configuration of the same parts: each chip's signature,
// flash and page size, EEPROM, boot sections, and the MCU id urboot names it by.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "DeviceTable.h"

#ifdef AVRDUDE_BINARY

namespace
{

// avrdude's name of a row's chip, and of its variant after a slash: "ATMega168P/PA" is m168p
// and m168pa.
std::vector<std::string> PartsOf(const DeviceMap& row)
{
    std::string name = row.deviceInfo.name;
    std::string base;
    for (char ch : name.substr(6, name.find('/') - 6))
    {
        base += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    std::vector<std::string> parts = {"m" + base};
    if (name.find("P/PA") != std::string::npos)
    {
        parts.push_back("m" + base + "a");
    }
    return parts;
}

// The part as avrdude describes it, its parents' values filled in.
std::string Describe(const std::string& part)
{
    std::string command = std::string(AVRDUDE_BINARY) + " -p " + part + "/S 2>/dev/null";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        {
            text.append(buffer, n);
        }
        pclose(pipe);
    }
    return text;
}

// A value of the part (`memory` empty) or of one of its memories; -1 when it has none.
long Value(const std::string& text, const std::string& memory, const std::string& key)
{
    std::string scope = text;
    if (!memory.empty())
    {
        size_t at = text.find("memory \"" + memory + "\"");
        if (at == std::string::npos)
        {
            return -1;
        }
        scope = text.substr(at, text.find("\n    ;", at) - at);
    }
    // A line "    key = value;" of its own.
    size_t at = 0;
    while ((at = scope.find("\n", at)) != std::string::npos)
    {
        size_t name = scope.find_first_not_of(' ', ++at);
        if (name == std::string::npos || scope.compare(name, key.size(), key) != 0)
        {
            continue;
        }
        size_t equals = scope.find_first_not_of(' ', name + key.size());
        if (equals != std::string::npos && scope[equals] == '=')
        {
            return std::stol(scope.substr(equals + 1), nullptr, 0);
        }
    }
    return -1;
}

TEST(DeviceTable, EachChipIsAsAvrdudeDescribesIt)
{
    if (access(AVRDUDE_BINARY, X_OK) != 0)
    {
        GTEST_SKIP() << "avrdude is not installed";
    }
    for (size_t i = 0; i < gNumDeviceMapEntries; ++i)
    {
        const DeviceMap& row = gDeviceMap[i];
        const DeviceInfo& device = row.deviceInfo;
        SCOPED_TRACE(device.name);
        std::vector<std::string> parts = PartsOf(row);
        std::string text = Describe(parts[0]);
        ASSERT_FALSE(text.empty()) << parts[0];

        char signature[32];
        snprintf(signature, sizeof signature, "0x%02x 0x%02x 0x%02x", row.signature[0],
                 row.signature[1], row.signature[2]);
        EXPECT_NE(text.find(std::string("signature              = ") + signature + ";"),
                  std::string::npos);
        EXPECT_EQ(Value(text, "flash", "size"), long(device.flashSize));
        EXPECT_EQ(Value(text, "flash", "page_size"), long(device.pageSize));
        EXPECT_EQ(1u << device.pageShift, device.pageSize);
        EXPECT_EQ(Value(text, "eeprom", "size"), long(row.eepromSize));
        long sections = Value(text, "", "n_boot_sections");
        long smallest = Value(text, "", "boot_section_size");
        if (sections > 0)
        {
            EXPECT_EQ(long(row.smallestBootSize), smallest);
            EXPECT_EQ(long(device.bootSize), smallest << (sections - 1));
        }
        else
        {
            EXPECT_EQ(row.smallestBootSize, 0u);
        }
        for (const std::string& part : parts)
        {
            long mcuId = Value(part == parts[0] ? text : Describe(part), "", "mcuid");
            EXPECT_EQ(LookupDeviceByUrbootId(unsigned(mcuId)), &row) << part << " " << mcuId;
        }
    }
}

} // namespace

#else

TEST(DeviceTable, NeedsAvrdude)
{
    GTEST_SKIP() << "avrdude's path is known to the tests only where the simulated board is built";
}

#endif
