// The segment image built from files, the fit test against a device, and real-tool files.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "BoardLog.h"
#include "DownloadImage.h"
#include "Engine.h"
#include "ImageSegments.h"
#include "OutputCapture.h"
#include "ProgramFiles.h"
#include "ReadFile.h"
#include "TempDir.h"

namespace
{

namespace fs = std::filesystem;

// The build supplies TARVIK_TEST_DATA; the folder holds the committed files and the script that
// makes fresh ones.
const std::string kImageData = std::string(TARVIK_TEST_DATA) + "/image";

// Half-open: `from` is included and `to` is not. Nothing is checked, so both must lie within
// `bytes`.
Bytes Slice(const Bytes& bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Intel HEX data records for `data` from `start`, `perRecord` bytes each.
std::string IhexRecords(uint16_t start, const Bytes& data, size_t perRecord)
{
    std::string text;
    // `perRecord` must not be zero, or the loop would never advance. No end record is added;
    // callers append kEnd where they want one.
    for (size_t at = 0; at < data.size(); at += perRecord)
    {
        // The last record may be shorter: 2500 bytes at 16 each give 156 full records and one of 4
        // bytes.
        size_t end = std::min(data.size(), at + perRecord);
        text += HexRecord(static_cast<uint16_t>(start + at), 0, Slice(data, at, end));
    }
    return text;
}

const std::string kEnd = ":00000001FF\n";

struct ImageCase
{
    const char* name;
    std::string text;
    std::vector<Segment> segments;
};

TEST(ReadFile, BuildsSegmentsFromRuns)
{
    Bytes run2500 = Sequence(2500, 0, 7);
    Bytes run1050 = Sequence(1050, 3, 7);
    Bytes run2100 = Sequence(2100, 5, 7);
    Bytes run1024 = Sequence(1024, 9, 7);
    std::vector<ImageCase> cases = {
        {"one run of 2500 bytes from 0x100",
         IhexRecords(0x100, run2500, 16) + kEnd,
         {{0x100, Slice(run2500, 0, 1024)},
          {0x500, Slice(run2500, 1024, 2048)},
          {0x900, Slice(run2500, 2048, 2500)}}},
        {"a record straddling the capacity is split",
         IhexRecords(0, run1050, 30),
         {{0, Slice(run1050, 0, 1024)}, {0x400, Slice(run1050, 1024, 1050)}}},
        {"a run at an odd address splits from its start",
         IhexRecords(0x11, run2100, 32),
         {{0x11, Slice(run2100, 0, 1024)},
          {0x411, Slice(run2100, 1024, 2048)},
          {0x811, Slice(run2100, 2048, 2100)}}},
        {"a run filling the capacity exactly leaves no empty segment behind",
         IhexRecords(0x2000, run1024, 32),
         {{0x2000, run1024}}},
        {"zero-length record at a new address",
         HexRecord(0, 0, {1, 2}) + HexRecord(0x1000, 0, {}),
         {{0, {1, 2}}, {0x1000, {}}}},
        {"the same addresses twice, in file order",
         HexRecord(0x10, 0, {1, 2}) + HexRecord(0x10, 0, {1, 2}),
         {{0x10, {1, 2}}, {0x10, {1, 2}}}},
        {"an end record between contiguous data",
         HexRecord(0, 0, {1, 2, 3, 4}) + kEnd + HexRecord(4, 0, {5, 6}),
         {{0, {1, 2, 3, 4}}, {4, {5, 6}}}},
        {"an empty file", "", {}},
        {"no data records", kEnd, {}},
        // The first bytes are read to tell the file's kind, and then read again as text.
        {"a byte-order mark before the first record",
         "\xEF\xBB\xBF" + HexRecord(0, 0, {1, 2}),
         {{0, {1, 2}}}},
        {"a lone CR among the first bytes", "\r" + HexRecord(0x10, 0, {5}), {{0x10, {5}}}},
        {"a file shorter than those bytes", "\n\n", {}},
    };
    TempDir dir;
    for (const ImageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileInfo* info = ReadFile(dir.file("image.hex", c.text).c_str());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(SegmentsOf(info), c.segments);
        FreeFile(info);
    }
}

std::string Hex2(uint8_t value)
{
    char text[8];
    snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Records for the same addresses are fine when they agree and refused when they do not, with
// the lowest such address and both lines named.
TEST(ReadFile, OverlappingRecordsMustAgree)
{
    Bytes version1 = Sequence(2048, 0, 7);
    Bytes version2 = version1;
    version2[0x402] ^= 0xFF;
    Bytes oneByteOff(0x40, 0x11);
    oneByteOff[0x3A] = 0x22;
    std::string sRecords = SRecords({{0x100, Bytes(32, 0xAA)}});
    Bytes sChanged(32, 0xAA);
    sChanged[0x11] = 0xAB;
    struct
    {
        const char* name;
        std::string text;
        std::string error; // after "File '<path>': "; empty when the file loads
        std::vector<Segment> segments;
    } cases[] = {
        {"equal bytes overlap",
         HexRecord(0x100, 0, {1, 2, 3, 4}) + HexRecord(0x102, 0, {3, 4, 5}) + kEnd,
         "",
         {{0x100, {1, 2, 3, 4}}, {0x102, {3, 4, 5}}}},
        {"the same file twice",
         IntelHex(0x200, Sequence(100, 9)) + IntelHex(0x200, Sequence(100, 9)),
         "",
         {{0x200, Sequence(100, 9)}, {0x200, Sequence(100, 9)}}},
        {"a whole run over another",
         IhexRecords(0, Bytes(0x200, 0x11), 16) + IhexRecords(0x100, Bytes(0x40, 0x22), 16) + kEnd,
         "line 33 gives 0x22 for address 0x00100, which line 17 gave as 0x11",
         {}},
        {"one byte differs",
         IhexRecords(0, Bytes(0x200, 0x11), 16) + IhexRecords(0x100, oneByteOff, 16) + kEnd,
         "line 36 gives 0x22 for address 0x0013a, which line 20 gave as 0x11",
         {}},
        {"the lowest address is named, not the first met in the file",
         HexRecord(0x100, 0, {1, 2, 3, 4}) + HexRecord(0x102, 0, {3, 9}) + HexRecord(0x100, 0, {7}),
         "line 3 gives 0x07 for address 0x00100, which line 1 gave as 0x01",
         {}},
        {"the earlier line is the one that gave",
         HexRecord(0x104, 0, {5}) + HexRecord(0x100, 0, {1, 2, 3, 4, 6}),
         "line 2 gives 0x06 for address 0x00104, which line 1 gave as 0x05",
         {}},
        // 24-byte records: line 43 (and line 130 in the second version, after its end record) holds
        // 0x3F0 to 0x407, split between the first two segments of its run.
        {"two versions run together, differing past a segment split",
         IhexRecords(0, version1, 24) + kEnd + IhexRecords(0, version2, 24) + kEnd,
         "line 130 gives " + Hex2(version2[0x402]) +
             " for address 0x00402, which line 43 gave as " + Hex2(version1[0x402]),
         {}},
        {"S-records",
         sRecords + SRecords({{0x100, sChanged}}),
         "line 7 gives 0xab for address 0x00111, which line 3 gave as 0xaa",
         {}},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("overlap.hex", c.text);
        StderrCapture stderrCapture;
        FileInfo* info = ReadFile(path.c_str());
        if (c.error.empty())
        {
            EXPECT_EQ(stderrCapture.text(), "");
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(SegmentsOf(info), c.segments);
        }
        else
        {
            EXPECT_EQ(info, nullptr);
            EXPECT_EQ(stderrCapture.text(),
                      "File '" + path + "': " + c.error + ": records that overlap must agree\n");
        }
        FreeFile(info);
    }
}

// A file is complete when its last record is an end record: a file cut short lacks it.
TEST(ReadFile, CompleteWhenItEndsWithAnEndRecord)
{
    std::string data = HexRecord(0, 0, {1, 2, 3});
    std::string header = Srec('0', 0, {'h', 'i'}) + "\n";
    std::string sData = Srec('1', 0x100, {1, 2}) + "\n";
    struct
    {
        const char* name;
        std::string text;
        bool complete;
    } cases[] = {
        {"Intel HEX with its end record", data + kEnd, true},
        {"Intel HEX cut before its end record", data, false},
        {"data after the end record", data + kEnd + HexRecord(0x10, 0, {4}), false},
        {"two whole files run together", data + kEnd + data + kEnd, true},
        {"S-records ending with S9", header + sData + Srec('9', 0, {}) + "\n", true},
        {"S-records ending with S8", header + sData + Srec('8', 0, {}) + "\n", true},
        {"S-records ending with S7", header + sData + Srec('7', 0, {}) + "\n", true},
        {"S-records cut before their end", header + sData, false},
        {"S-records ending with a count record", header + sData + Srec('5', 1, {}) + "\n", false},
        {"an empty file", "", false},
    };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FileInfo* info = ReadFile(dir.file("app.hex", c.text).c_str());
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->complete, c.complete);
        FreeFile(info);
    }
}

TEST(ReadFile, KeepsItsOwnCopyOfTheName)
{
    TempDir dir;
    std::string name = dir.file("copy.hex", HexRecord(0, 0, {1}));
    FileInfo* info = ReadFile(name.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->fileName, name.c_str());
    // Compares the pointers, not the characters: the image must not depend on the caller's string
    // staying alive.
    EXPECT_NE(info->fileName, name.c_str());
    FreeFile(info);
    // Releasing a null image must be harmless.
    FreeFile(nullptr);
}

TEST(ReadFile, FaultOnTheLastLineReleasesTheImage)
{
    // Run under the address sanitizer, this also proves that the three segments built
    // before the fault are released.
    TempDir dir;
    std::string name =
        dir.file("bad.hex", IhexRecords(0, Sequence(3000, 0, 7), 32) + ":0100000000FE\n");
    StderrCapture stderrCapture;
    EXPECT_EQ(ReadFile(name.c_str()), nullptr);
    EXPECT_EQ(stderrCapture.text(), "Error: line 95: found checksum 0xfe, expecting 0xff\n");
}

// A bound socket stays in the folder after its descriptor is closed.
std::string BindSocket(const std::string& path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminator. The structure starts zeroed and the copy
    // stops one byte short, so the path is always terminated.
    EXPECT_LT(path.size(), sizeof(addr.sun_path));
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    close(fd);
    return path;
}

// ReadFile on its own thread, for a file it might wait on for ever; when it has not returned
// within `bound`, `unblock` lets it go, and the test fails.
FileInfo* ReadFileWithin(const std::string& name, std::chrono::milliseconds bound,
                         const std::function<void()>& unblock)
{
    auto reading = std::async(std::launch::async, [&] { return ReadFile(name.c_str()); });
    if (reading.wait_for(bound) != std::future_status::ready)
    {
        ADD_FAILURE() << "ReadFile waited on '" << name << "'";
        unblock();
    }
    return reading.get();
}

// A FIFO's reader that waits in its open is let go by a writer's open.
void OpenForWriting(const std::string& fifo)
{
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
    {
        close(fd);
    }
}

// Only a regular file is a program file: everything else is refused at once with what it is,
// a FIFO without a writer too (the open of which would otherwise wait for one for ever).
TEST(ReadFile, FileThatCannotBeOpenedOrReadIsReported)
{
    TempDir dir;
    std::string missing = dir.path() + "/missing.hex";
    std::string socketPath = BindSocket(dir.path() + "/socket");
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    std::string fifoLink = dir.path() + "/fifo.hex";
    fs::create_symlink(fifo, fifoLink);
    struct
    {
        std::string name;
        std::string message;
    } cases[] = {
        {missing, "Unable to open file '" + missing + "': No such file or directory\n"},
        {dir.path(), "File '" + dir.path() + "' is a folder, not a regular file\n"},
        {fifo, "File '" + fifo + "' is a FIFO, not a regular file\n"},
        {fifoLink, "File '" + fifoLink + "' is a FIFO, not a regular file\n"},
        {"/dev/zero", "File '/dev/zero' is a character device, not a regular file\n"},
        {"/dev/null", "File '/dev/null' is a character device, not a regular file\n"},
        {socketPath, "File '" + socketPath + "' is a socket, not a regular file\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StderrCapture stderrCapture;
        EXPECT_EQ(
            ReadFileWithin(c.name, std::chrono::milliseconds(2000), [&] { OpenForWriting(fifo); }),
            nullptr);
        EXPECT_EQ(stderrCapture.text(), c.message);
    }
}

// A link to a program file is read as the file it leads to.
TEST(ReadFile, ReadsThroughALink)
{
    TempDir dir;
    Bytes program = Sequence(40, 1, 3);
    fs::create_directory(dir.at("build"));
    std::string target = dir.file("build/app.hex", IhexRecords(0x100, program, 16) + kEnd);
    std::string link = dir.path() + "/current.hex";
    fs::create_symlink("build/app.hex", link);
    FileInfo* info = ReadFile(link.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(SegmentsOf(info), (std::vector<Segment>{{0x100, program}}));
    EXPECT_STREQ(info->fileName, link.c_str());
    FreeFile(info);
}

// A file that a build goes on writing while it is read is read as far as it reached when it
// was opened: the record added once the reader has opened it is not in the image. The file is
// long enough that the reader is still at its start when the record is added.
TEST(ReadFile, AFileThatGrowsIsReadAsFarAsItReachedAtItsOpen)
{
    TempDir dir;
    Bytes program = Sequence(0x8000, 0, 7);
    std::string padding;
    for (int i = 0; i < 40000; ++i)
    {
        padding += "; the build's notes, many of them\n";
    }
    std::string name = dir.file("growing.hex", padding + IhexRecords(0, program, 16) + kEnd);

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0) << strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, name.c_str(), IN_OPEN), 0) << strerror(errno);
    std::thread writer(
        [&]
        {
            pollfd opened = {watch, POLLIN, 0};
            if (poll(&opened, 1, 5000) != 1)
            {
                return;
            }
            std::string late = HexRecord(0xF000, 0, {0xAA, 0xBB});
            int fd = open(name.c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(write(fd, late.data(), late.size()), ssize_t(late.size()));
            close(fd);
        });
    FileInfo* info = ReadFile(name.c_str());
    writer.join();
    close(watch);

    ASSERT_NE(info, nullptr);
    std::vector<Segment> segments = SegmentsOf(info);
    ASSERT_EQ(segments.size(), 32u);
    EXPECT_EQ(segments.back(), (Segment{0x7C00, Slice(program, 0x7C00, 0x8000)}));
    EXPECT_TRUE(info->complete);
    FreeFile(info);
    EXPECT_GT(fs::file_size(name),
              padding.size() + IhexRecords(0, program, 16).size() + kEnd.size())
        << "the record was never added";
}

TEST(CheckFile, SegmentsMustEndBelowTheBootSection)
{
    DeviceInfo device = {"test", 0x8000, 0x800, 128, 7};
    struct
    {
        uint32_t address;
        uint32_t len;
        bool fits;
    } cases[] = {
        {0x7400, 0x400, true},      // ends exactly where the boot section starts
        {0x7401, 0x400, false},     // one byte more
        {0x7800, 0, true},          // an empty segment holds nothing past the end
        {0xFFFFFF00, 0x200, false}, // its end wraps past 0xFFFFFFFF to 0x100
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.len);
        FileSegment first = {0, 16, {}, nullptr};
        FileSegment second = {c.address, c.len, {}, nullptr};
        first.next = &second;
        char name[] = "app.hex";
        FileInfo info = {name, &first, &second};
        LogCapture log;
        BoardLog boardLog;
        EXPECT_EQ(CheckFile(boardLog, &info, &device), c.fits);
        EXPECT_EQ(log.text(), c.fits ? "" : "ERROR: File 'app.hex' is too big to fit\n");
    }
    char name[] = "empty.hex";
    FileInfo empty = {name, nullptr, nullptr};
    BoardLog boardLog;
    EXPECT_TRUE(CheckFile(boardLog, &empty, &device));
}

// Only the same family passes; a file or a chip that names none is not refused for it.
TEST(CheckImageFamily, OnlyTheChipsOwnFamilyPasses)
{
    DeviceInfo device = {"ATMega328P", 0x8000, 0x1000, 128, 7};
    struct
    {
        unsigned file;
        unsigned chip;
        const char* error; // null: it passes
    } cases[] = {
        {5, 5, nullptr},
        {0, 5, nullptr}, // a record file
        {6, 0, nullptr}, // a chip a bootloader describes by its sizes alone
        {6, 5, "was built for avr6 (ATmega2560 and the like), not for the ATMega328P (avr5)"},
        {4, 5, "was built for avr4 (ATmega8 and the like), not for the ATMega328P (avr5)"},
        {42, 5, "was built for the AVR architecture 42, not for the ATMega328P (avr5)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.file << " on " << c.chip);
        char name[] = "app.elf";
        FileInfo info = {name, nullptr, nullptr};
        info.avrFamily = static_cast<uint8_t>(c.file);
        LogCapture log;
        BoardLog boardLog;
        EXPECT_EQ(CheckImageFamily(boardLog, &info, &device, c.chip), c.error == nullptr);
        EXPECT_EQ(log.text(), c.error ? std::string("ERROR: File 'app.elf' ") + c.error +
                                            ": nothing was written\n"
                                      : "");
    }
}

// A file that cannot be opened gives an empty result, which the size check in
// ExpectToolFilesMatchBinary turns into a failure.
Bytes ReadBinary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte of the image by address; a byte supplied twice is a failure.
std::map<uint32_t, uint8_t> BytesByAddress(const FileInfo* info)
{
    std::map<uint32_t, uint8_t> bytes;
    for (const Segment& segment : SegmentsOf(info))
    {
        for (size_t i = 0; i < segment.bytes.size(); i++)
        {
            uint32_t address = segment.address + static_cast<uint32_t>(i);
            // emplace keeps the first value and reports false for an address already present, so
            // an overlap shows up even if both bytes are equal.
            EXPECT_TRUE(bytes.emplace(address, segment.bytes[i]).second)
                << "address 0x" << std::hex << address << " supplied twice";
        }
    }
    return bytes;
}

// Intel HEX and S-record renderings of one program; each must load to the same bytes at the same
// addresses.
const char* const kToolFiles[] = {
    "blink.hex",       "blink.srec",       "blink-s3.srec",       "blink-obs16.hex",
    "blink-obs44.hex", "blink-obs64.hex",  "blink-obs32.srec",    "blink-obs64.srec",
    "blink-s2.srec",   "blink-len46.srec", "blink-s3-obs42.srec", "blink-s3-obs64.srec",
};

void ExpectToolFilesMatchBinary(const std::string& dir)
{
    Bytes binary = ReadBinary(dir + "/blink.bin");
    ASSERT_GT(binary.size(), size_t(FILE_SEGMENT_SIZE)) << "the program should span segments";
    // Comparing by address leaves open how the bytes are divided into segments, yet a missing,
    // extra or misplaced byte still fails.
    std::map<uint32_t, uint8_t> expected;
    for (size_t i = 0; i < binary.size(); i++)
    {
        expected[static_cast<uint32_t>(i)] = binary[i];
    }
    for (const char* file : kToolFiles)
    {
        SCOPED_TRACE(dir + "/" + file);
        FileInfo* info = ReadFile((dir + "/" + file).c_str());
        // A failed ASSERT leaves this helper only: the files after it are not tried, but the
        // calling test carries on.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(BytesByAddress(info), expected);
        FreeFile(info);
    }
}

// The physical line that holds the first record of the given prefix.
unsigned LineStarting(const std::string& path, const std::string& prefix)
{
    std::ifstream in(path);
    std::string line;
    for (unsigned lineNum = 1; std::getline(in, line); lineNum++)
    {
        // A line shorter than the prefix simply compares unequal.
        if (line.compare(0, prefix.size(), prefix) == 0)
        {
            return lineNum;
        }
    }
    // Lines count from 1, so 0 can stand for a prefix that was not found.
    return 0;
}

void ExpectStartAddressRecordRefused(const std::string& dir)
{
    std::string path = dir + "/start-address.hex";
    // The prefix reads as four data bytes, address 0, type 03. The line is looked up rather than
    // fixed, so the expected message follows the file's actual contents.
    unsigned lineNum = LineStarting(path, ":04000003");
    ASSERT_NE(lineNum, 0u);
    StderrCapture stderrCapture;
    EXPECT_EQ(ReadFile(path.c_str()), nullptr);
    EXPECT_EQ(stderrCapture.text(),
              "Error: line " + std::to_string(lineNum) + ": Unrecognized record type: 3\n");
}

TEST(ToolFiles, CommittedFilesMatchTheBinary)
{
    ExpectToolFilesMatchBinary(kImageData);
    ExpectStartAddressRecordRefused(kImageData);
}

// Builds the files again with the tools on this machine and puts them through the same checks as
// the committed ones.
TEST(ToolFiles, FreshlyBuiltFilesMatchTheBinary)
{
    TempDir dir;
    // The folder is handed to the script as its argument, so an empty path must stop the test
    // first.
    ASSERT_FALSE(dir.path().empty());
    std::string command = "sh '" + kImageData + "/make-fixtures.sh' '" + dir.path() + "'";
    // Zero means that the shell ran and the script succeeded; otherwise there are no complete
    // files to compare.
    ASSERT_EQ(system(command.c_str()), 0) << command;
    ExpectToolFilesMatchBinary(dir.path());
    ExpectStartAddressRecordRefused(dir.path());
}

} // namespace
