// The flash backup's Intel HEX: its exact records, the erased tail left out, the 64 KiB step,
// a round trip through the program's own reader, and a file that is whole or not there.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "FileSizeLimit.h"
#include "ImageSegments.h"
#include "IntelHexWriter.h"
#include "OutputCapture.h"
#include "ReadFile.h"
#include "TempDir.h"
#include "TextSearch.h"

namespace
{

namespace fs = std::filesystem;

void Spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

Bytes Erased(size_t size)
{
    return Bytes(size, 0xFF);
}

std::string TextOf(const Bytes& image, uint32_t pageSize)
{
    return IntelHexText(image.data(), static_cast<uint32_t>(image.size()), pageSize);
}

// Sets the umask for the test's lifetime.
class Umask
{
  public:
    explicit Umask(mode_t mask) : m_saved(umask(mask)) {}
    ~Umask() { umask(m_saved); }

  private:
    mode_t m_saved;
};

} // namespace

// Expected lines as avr-objcopy -I binary -O ihex writes the same bytes (it ends lines in
// CR LF; this writer in LF).
TEST(IntelHexText, SmallImagesGiveTheRecordsAvrObjcopyWrites)
{
    Bytes fewBytes = {0x0C, 0x94, 0x34, 0x00};
    Bytes shortTail = Erased(20); // pages of 8: the first page holds data, the rest is erased
    shortTail[0] = 0x01;
    shortTail[1] = 0x02;
    shortTail[2] = 0x03;
    Bytes hole = Erased(64); // pages of 16: the erased second page stays, the fourth goes
    hole[0] = 0x11;
    hole[33] = 0x22;
    struct Case
    {
        const char* name;
        Bytes image;
        uint32_t pageSize;
        const char* text;
    };
    const Case cases[] = {
        {"a few bytes", fewBytes, 64, ":040000000C94340028\n:00000001FF\n"},
        {"erased pages after the data", shortTail, 8, ":08000000010203FFFFFFFFFFF7\n:00000001FF\n"},
        {"an erased page between data", hole, 16,
         ":1000000011FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEE\n"
         ":10001000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0\n"
         ":10002000FF22FFFFFFFFFFFFFFFFFFFFFFFFFFFFBD\n"
         ":00000001FF\n"},
        {"all erased", Erased(4096), 128, ":00000001FF\n"},
        {"empty", Bytes(), 128, ":00000001FF\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(TextOf(c.image, c.pageSize), c.text) << c.name;
    }
}

TEST(IntelHexText, TheTailIsCutAtThePageThatHoldsTheLastDataByte)
{
    struct Case
    {
        uint32_t size;
        uint32_t pageSize;
        uint32_t lastData; // the address of the only byte that is not 0xFF
        size_t records;    // data records before the end record
    };
    const Case cases[] = {
        {1024, 128, 0, 8},     // the first page only
        {1024, 128, 127, 8},   // its last byte
        {1024, 128, 128, 16},  // the next page's first byte
        {1024, 128, 1023, 64}, // the last byte of the image
        {1000, 128, 999, 63},  // an image that ends inside a page ends there
        {1024, 0, 40, 3},      // no page size: cut after the byte, 16 + 16 + 9
    };
    for (const Case& c : cases)
    {
        Bytes image = Erased(c.size);
        image[c.lastData] = 0x00;
        std::vector<std::string> lines = Lines(TextOf(image, c.pageSize));
        ASSERT_EQ(lines.size(), c.records + 1) << c.size << "/" << c.pageSize << " @" << c.lastData;
        EXPECT_EQ(lines.back(), ":00000001FF");
    }
}

TEST(IntelHexText, Above64KiBASegmentRecordPrecedesTheNextRecords)
{
    Bytes image = Erased(0x10100);
    image[0xFFFF] = 0x5A;
    image[0x10000] = 0xA5;
    std::vector<std::string> lines = Lines(TextOf(image, 128));

    ASSERT_EQ(lines.size(), 4096u + 1 + 8 + 1);
    const std::vector<std::string> around(lines.begin() + 4095, lines.begin() + 4098);
    const std::vector<std::string> expected = {
        ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5AB6",
        ":020000021000EC",
        ":10000000A5FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5A",
    };
    EXPECT_EQ(around, expected);
    EXPECT_EQ(lines[lines.size() - 2], ":10007000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF90");
}

// A 140 KiB image crosses two 64 KiB steps; the holes of 0xFF (one across the first step)
// must come back as 0xFF at their addresses, and everything after the last data page absent.
TEST(WriteIntelHexFile, LoadsAgainThroughTheProgramsOwnReader)
{
    const uint32_t pageSize = 256;
    Bytes image = Erased(140 * 1024);
    for (uint32_t address = 0; address < image.size(); ++address)
    {
        bool hole = (address >= 0x3000 && address < 0x3900) ||   // pages and part of a page
                    (address >= 0xFF00 && address < 0x10300) ||  // across 64 KiB
                    (address >= 0x1FFF8 && address < 0x20008) || // across 128 KiB
                    address > 0x22343;                           // the erased tail
        if (!hole)
        {
            image[address] = static_cast<uint8_t>(address * 7 + (address >> 8));
        }
    }
    image[0x22343] = 0x42; // the last data byte, in the page that ends at 0x22400
    TempDir dir;
    std::string path = dir.at("backup.hex");
    std::string error;
    ASSERT_TRUE(WriteIntelHexFile(path.c_str(), image.data(), static_cast<uint32_t>(image.size()),
                                  pageSize, &error))
        << error;

    FileInfo* info = ReadFile(path.c_str());
    ASSERT_NE(info, nullptr);
    std::map<uint32_t, uint8_t> loaded;
    for (const Segment& segment : SegmentsOf(info))
    {
        for (size_t i = 0; i < segment.bytes.size(); ++i)
        {
            EXPECT_TRUE(
                loaded.emplace(segment.address + static_cast<uint32_t>(i), segment.bytes[i]).second)
                << "address 0x" << std::hex << segment.address + i << " twice";
        }
    }
    FreeFile(info);

    const uint32_t end = 0x22400; // the end of the page that holds 0x22343
    EXPECT_EQ(loaded.size(), end);
    uint32_t mismatches = 0;
    for (uint32_t address = 0; address < image.size(); ++address)
    {
        auto it = loaded.find(address);
        bool written = address < end;
        if (written != (it != loaded.end()) || (written && it->second != image[address]))
        {
            if (++mismatches <= 5)
            {
                ADD_FAILURE() << "address 0x" << std::hex << address;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(WriteIntelHexFile, ReplacesTheOldFileWithANewOneOfTheUsualMode)
{
    TempDir dir;
    std::string path = dir.at("app.hex");
    Spit(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Umask mask(002);
    const Bytes image = {0x0C, 0x94, 0x34, 0x00};
    std::string error;

    ASSERT_TRUE(WriteIntelHexFile(path.c_str(), image.data(), 4, 64, &error)) << error;

    EXPECT_EQ(ReadText(path), ":040000000C94340028\n:00000001FF\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(dir.names(), std::set<std::string>{"app.hex"});
}

// Works in a folder for the test's lifetime, so that paths can be given relative to it.
class InFolder
{
  public:
    explicit InFolder(const std::string& folder) : m_saved(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(m_saved); }

  private:
    fs::path m_saved;
};

std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A backup through a link goes where cp would put it: onto the link's final target, made
// beside that target. The link stays the link the user made.
TEST(WriteIntelHexFile, WritesThroughSymbolicLinks)
{
    TempDir dir;
    InFolder inDir(dir.path());
    fs::create_directory("work");
    fs::create_directory("usb");
    Spit("usb/board1.hex", "old\n");
    Spit("usb/board2.hex", "old\n");
    fs::create_symlink("../usb/board1.hex", "work/backup.hex");
    fs::create_symlink(dir.at("usb/board2.hex"), "absolute.hex");
    fs::create_symlink("work/backup.hex", "chain.hex"); // to a link that is relative to work/
    fs::create_symlink("usb/new.hex", "dangling.hex");
    const Bytes image = {0x0C, 0x94, 0x34, 0x00};
    const std::string text = ":040000000C94340028\n:00000001FF\n";

    struct Case
    {
        const char* path;
        const char* target;
    };
    const Case cases[] = {
        {"work/backup.hex", "usb/board1.hex"},
        {"absolute.hex", "usb/board2.hex"},
        {"chain.hex", "usb/board1.hex"},
        {"dangling.hex", "usb/new.hex"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        fs::path link = fs::read_symlink(c.path);
        if (fs::exists(c.target))
        {
            Spit(c.target, "old\n");
        }
        std::string error;
        EXPECT_TRUE(IntelHexFileCanBeWritten(c.path, &error)) << error;
        ASSERT_TRUE(WriteIntelHexFile(c.path, image.data(), 4, 64, &error)) << error;
        EXPECT_EQ(ReadText(c.target), text);
        ASSERT_TRUE(fs::is_symlink(c.path));
        EXPECT_EQ(fs::read_symlink(c.path), link);
    }

    // No temporary file is left, from the check or the write, beside a link or a target.
    EXPECT_EQ(NamesIn("."),
              (std::set<std::string>{"work", "usb", "absolute.hex", "chain.hex", "dangling.hex"}));
    EXPECT_EQ(NamesIn("work"), std::set<std::string>{"backup.hex"});
    EXPECT_EQ(NamesIn("usb"), (std::set<std::string>{"board1.hex", "board2.hex", "new.hex"}));
}

// What a link ends at is judged as the name itself would be; the message names the link.
TEST(WriteIntelHexFile, ALinkToWhatCannotBeWrittenIsRefused)
{
    TempDir dir;
    InFolder inDir(dir.path());
    fs::create_directory("folder");
    fs::create_symlink("folder", "to-folder.hex");
    fs::create_symlink("/dev/null", "to-device.hex");
    fs::create_symlink("missing/new.hex", "to-missing-folder.hex");
    fs::create_symlink("loop-b.hex", "loop-a.hex");
    fs::create_symlink("loop-a.hex", "loop-b.hex");
    const Bytes image = {0x0C, 0x94, 0x34, 0x00};

    struct Case
    {
        const char* path;
        std::string reason;
    };
    const Case cases[] = {
        {"to-folder.hex", strerror(EISDIR)},
        {"to-device.hex", "not a regular file"},
        {"to-missing-folder.hex", strerror(ENOENT)},
        {"loop-a.hex", strerror(ELOOP)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::string expected = std::string("Cannot write '") + c.path + "': " + c.reason;
        std::string error;
        EXPECT_FALSE(IntelHexFileCanBeWritten(c.path, &error));
        EXPECT_EQ(error, expected);
        error.clear();
        EXPECT_FALSE(WriteIntelHexFile(c.path, image.data(), 4, 64, &error));
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(fs::is_symlink(c.path));
    }
    EXPECT_TRUE(fs::is_empty("folder"));
    EXPECT_EQ(NamesIn("."),
              (std::set<std::string>{"folder", "to-folder.hex", "to-device.hex",
                                     "to-missing-folder.hex", "loop-a.hex", "loop-b.hex"}));
}

// Whatever fails, the name keeps what it held and no temporary file is left beside it.
TEST(WriteIntelHexFile, AFailureLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    std::string old = dir.at("app.hex");
    Spit(old, "old\n");
    ASSERT_EQ(mkdir(dir.at("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.at("fifo").c_str(), 0644), 0);
    const Bytes image = Sequence(64 * 1024, 0, 1);
    const uint32_t size = static_cast<uint32_t>(image.size());
    std::string error;

    {
        // The text is about 180 KB: the write stops part way, as on a full disk.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(WriteIntelHexFile(old.c_str(), image.data(), size, 128, &error));
    }
    EXPECT_EQ(error, "Cannot write '" + old + "': " + strerror(EFBIG));

    struct Case
    {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {dir.at("missing/app.hex"), strerror(ENOENT)}, {dir.at("folder"), strerror(EISDIR)},
        {dir.at("folder/"), strerror(EISDIR)},         {dir.at("app.hex/x.hex"), strerror(ENOTDIR)},
        {dir.at("fifo"), "not a regular file"},        {"", strerror(ENOENT)},
    };
    for (const Case& c : cases)
    {
        error.clear();
        EXPECT_FALSE(WriteIntelHexFile(c.path.c_str(), image.data(), size, 128, &error)) << c.path;
        EXPECT_EQ(error, "Cannot write '" + c.path + "': " + c.reason);
    }

    EXPECT_EQ(ReadText(old), "old\n");
    EXPECT_TRUE(fs::is_empty(dir.at("folder")));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"app.hex", "folder", "fifo"}));
}
