// Program files that are broken, hostile or merely huge: each must end with its exact error or
// with the right image, soon, and leave nothing behind.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ImageSegments.h"
#include "OutputCapture.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "ReadFile.h"
#include "TarvikProcess.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Sanitizer builds run the same suite several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kSlowdown = 6;
#else
const int kSlowdown = 1;
#endif
const Millis kLoadBound(2000 * kSlowdown);

std::string IhexBase(uint16_t segment)
{
    return HexRecord(0, 2, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

std::string S3Record(uint32_t addr, const Bytes& data)
{
    return Srec('3', addr, data) + "\n";
}

const std::string kIhexEnd = ":00000001FF\n";

Bytes Pattern(size_t count, uint32_t seed)
{
    Bytes bytes(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; i++)
    {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// What a run of contiguous data becomes: a chain of full segments and a last partial one.
void AppendChain(std::vector<Segment>& segments, uint32_t address, const Bytes& bytes)
{
    size_t at = 0;
    do
    {
        size_t len = std::min<size_t>(FILE_SEGMENT_SIZE, bytes.size() - at);
        segments.push_back({static_cast<uint32_t>(address + at),
                            Bytes(bytes.begin() + at, bytes.begin() + at + len)});
        at += len;
    } while (at < bytes.size());
}

// A file and what ReadFile must make of it. Large contents are generated when the case runs.
struct HostileFile
{
    const char* name;
    std::function<std::string()> contents;
    std::string error;                              // exact standard error when it fails
    std::function<std::vector<Segment>()> segments; // the image when it loads
};

void PrintTo(const HostileFile& hostile, std::ostream* os)
{
    *os << hostile.name;
}

HostileFile Fails(const char* name, std::function<std::string()> contents, std::string error)
{
    return {name, std::move(contents), std::move(error), nullptr};
}

HostileFile Loads(const char* name, std::function<std::string()> contents,
                  std::function<std::vector<Segment>()> segments)
{
    return {name, std::move(contents), "", std::move(segments)};
}

const std::string kBinaryNoise = []
{
    std::string noise;
    for (int round = 0; round < 256; round++)
    {
        for (int b = 0; b < 256; b++)
        {
            noise += static_cast<char>(b);
        }
    }
    return noise;
}();

// Ten megabytes of Intel HEX: 1 MiB of contiguous data, reached through segment base records,
// written again and again. Each pass starts back at 0, so it is a new run, and all of them
// overlap: every byte is compared with the other passes' bytes for its address.
const int kBigPasses = 4;
const size_t kBigPassBytes = 0x100000;

// The passes agree unless `lastByteOfLastPass` gives the file's last data byte another value.
std::string BigIhexFile(int lastByteOfLastPass = -1)
{
    std::string text;
    text.reserve(kBigPasses * (kBigPassBytes / 16) * 46);
    Bytes data = Pattern(kBigPassBytes, 1);
    for (int pass = 0; pass < kBigPasses; pass++)
    {
        if (pass == kBigPasses - 1 && lastByteOfLastPass >= 0)
        {
            data.back() = static_cast<uint8_t>(lastByteOfLastPass);
        }
        for (size_t at = 0; at < kBigPassBytes; at += 16)
        {
            if (at % 0x10000 == 0)
            {
                text += IhexBase(static_cast<uint16_t>(at >> 4));
            }
            text += HexRecord(static_cast<uint16_t>(at), 0,
                              Bytes(data.begin() + at, data.begin() + at + 16));
        }
    }
    return text + kIhexEnd;
}

std::vector<Segment> BigIhexImage()
{
    std::vector<Segment> segments;
    for (int pass = 0; pass < kBigPasses; pass++)
    {
        AppendChain(segments, 0, Pattern(kBigPassBytes, 1));
    }
    return segments;
}

// The line of each pass's last record: sixteen base records and 65536 data records a pass.
const unsigned kBigPassLines = 16 + kBigPassBytes / 16;
const uint8_t kBigLastByte = Pattern(kBigPassBytes, 1).back();

std::string BigLastByteDisagrees()
{
    char text[200];
    snprintf(text, sizeof text,
             "File '{path}': line %u gives 0x%02x for address 0xfffff, which line %u gave as "
             "0x%02x: records that overlap must agree\n",
             kBigPasses * kBigPassLines, kBigLastByte ^ 0xFF, kBigPassLines, kBigLastByte);
    return text;
}

// One-byte records that never touch: every one is a run and a segment of its own. As many
// as an image may have load; one more is refused.
const int kTinyRecords = FILE_SEGMENT_LIMIT;

uint32_t ScatteredAddress(int i)
{
    return static_cast<uint32_t>(i) * 2654435761u;
}

std::string TinyRecords(int count, size_t dataLen)
{
    std::string text;
    for (int i = 0; i < count; i++)
    {
        text += S3Record(ScatteredAddress(i), Bytes(dataLen, static_cast<uint8_t>(i)));
    }
    return text;
}

std::string TinyRecordsFile()
{
    return TinyRecords(kTinyRecords, 1) + "S70500000000FA\n";
}

std::vector<Segment> TinyRecordsImage()
{
    std::vector<Segment> segments;
    for (int i = 0; i < kTinyRecords; i++)
    {
        segments.push_back({ScatteredAddress(i), {static_cast<uint8_t>(i)}});
    }
    return segments;
}

// Ten megabytes of the same one-byte record: a kilobyte segment each, were they not bounded.
std::string DuplicateRecordsFile()
{
    std::string record = HexRecord(0, 0, {0x55});
    std::string text;
    text.reserve(10 << 20);
    while (text.size() < (10 << 20))
    {
        text += record;
    }
    return text;
}

const std::string kTooManySegments =
    "File '{path}' has more than 4096 segments: no device can hold it\n";

std::string WithLineEnds(const std::string& text, char lineEnd)
{
    std::string converted = text;
    for (char& ch : converted)
    {
        ch = ch == '\n' ? lineEnd : ch;
    }
    return converted;
}

// The expected text with {path} standing for the file's own path.
std::string WithPath(std::string text, const std::string& path)
{
    const std::string placeholder = "{path}";
    size_t at = text.find(placeholder);
    if (at != std::string::npos)
    {
        text.replace(at, placeholder.size(), path);
    }
    return text;
}

std::function<std::string()> Text(std::string text)
{
    return [text] { return text; };
}

std::function<std::vector<Segment>()> Image(std::vector<Segment> segments)
{
    return [segments] { return segments; };
}

const std::string kMegabyte(1 << 20, '1');
const std::string kLongLine = "Error: line 1: line longer than 1024 characters: not a record\n";

const std::vector<HostileFile> kHostileFiles = {
    // A NUL ends the text the parser sees, and the rest of its line is skipped with it.
    Fails("NulInsideTheAddress",
          Text(std::string(":0200\0"
                           "0000AB55A4\n",
                           17) +
               kIhexEnd),
          "Error: line 1: parsing addr, expecting hex digit, found '\n"),
    Fails("NulInsideSRecordData",
          Text(std::string("S105000001\0"
                           "02F7\n",
                           16)),
          "Error: line 1: parsing data, expecting hex digit, found '\n"),
    Loads("NulAfterTheChecksum",
          Text(":02001000ABCD76" + std::string("\0garbage", 8) + "\n" + kIhexEnd),
          Image({{0x10, {0xAB, 0xCD}}})),
    Fails("HighByteInAField",
          Text(":02\xff"
               "00000ABCD76\n"),
          "Error: line 1: parsing addr, expecting hex digit, found '\xff'\n"),
    Loads("BinaryNoiseWithoutRecords", Text(kBinaryNoise), Image({})),
    Loads("BinaryNoiseBetweenIntelHexRecords",
          Text(HexRecord(0, 0, {1, 2}) + kBinaryNoise + "\n" + HexRecord(2, 0, {3})),
          Image({{0, {1, 2, 3}}})),
    Fails("BinaryNoiseAfterAnSRecord", Text(S3Record(0, {1}) + kBinaryNoise),
          "Error: line 2: doesn't start with an 'S'\n"),
    // No line is read past its kilobyte, whatever it would have been.
    Fails("MegabyteLineAfterTheRecords",
          Text(HexRecord(0x20, 0, {9}) + std::string(1 << 20, 'A') + "\n" + kIhexEnd),
          "Error: line 2: line longer than 1024 characters: not a record\n"),
    Fails("MegabyteSRecordLine", Text("S1" + kMegabyte + "\n"), kLongLine),
    Fails("MegabyteLineOfColons", Text(std::string(1 << 20, ':') + "\n"), kLongLine),
    Fails("MegabyteOfBinaryNoiseWithoutLineEnds", Text(std::string(1 << 20, '\x01') + kIhexEnd),
          kLongLine),
    Loads(
        "KilobyteCommentsBetweenLongRecords",
        []
        {
            std::string text;
            Bytes data = Pattern(1024, 4);
            for (size_t at = 0; at < data.size(); at += 64)
            {
                text += "; " + std::string(1021, '-') + "\r\n";
                text += HexRecord(static_cast<uint16_t>(at), 0,
                                  Bytes(data.begin() + at, data.begin() + at + 64));
            }
            return text + kIhexEnd;
        },
        [] {
            return std::vector<Segment>{{0, Pattern(1024, 4)}};
        }),
    Loads(
        "TenMegabytesOfIntelHex", [] { return BigIhexFile(); }, BigIhexImage),
    Fails(
        "TenMegabytesDisagreeingAtTheirLastByte", [] { return BigIhexFile(kBigLastByte ^ 0xFF); },
        BigLastByteDisagrees()),
    // The top of the 32-bit address space: data may end exactly there, never wrap past it.
    Loads("S3EndingAtTheTopOfMemory", Text(S3Record(0xFFFFFFF0, Pattern(16, 1))),
          Image({{0xFFFFFFF0, Pattern(16, 1)}})),
    Loads(
        "RunFillingTheLastTwoSegments",
        []
        {
            std::string text;
            Bytes data = Pattern(2048, 2);
            for (size_t at = 0; at < data.size(); at += 32)
            {
                text += S3Record(static_cast<uint32_t>(0xFFFFF800 + at),
                                 Bytes(data.begin() + at, data.begin() + at + 32));
            }
            return text;
        },
        []
        {
            std::vector<Segment> segments;
            AppendChain(segments, 0xFFFFF800, Pattern(2048, 2));
            return segments;
        }),
    Loads("RecordAtZeroAfterTheTopIsANewRun", Text(S3Record(0xFFFFFFFF, {1}) + S3Record(0, {2})),
          Image({{0xFFFFFFFF, {1}}, {0, {2}}})),
    Fails("S3RunningPastTheTopOfMemory", Text(S3Record(0xFFFFFFF0, Pattern(17, 1))),
          "Error: line 1: data at 0xfffffff0 (17 bytes) runs past the end of the 32-bit "
          "address space\n"),
    Loads("ThousandsOfTinySegments", TinyRecordsFile, TinyRecordsImage),
    Fails(
        "OneTinySegmentTooMany", [] { return TinyRecords(kTinyRecords + 1, 1); }, kTooManySegments),
    // An empty run takes its kilobyte like any other.
    Fails(
        "EmptyRunsCountAsSegments", [] { return TinyRecords(kTinyRecords + 1, 0); },
        kTooManySegments),
    Fails(
        "RunSplitPastTheLimit",
        []
        {
            std::string text = TinyRecords(kTinyRecords - 1, 1);
            Bytes run = Pattern(1025, 3);
            for (size_t at = 0; at < run.size(); at += 32)
            {
                size_t end = std::min(run.size(), at + 32);
                text += S3Record(static_cast<uint32_t>(0x100 + at),
                                 Bytes(run.begin() + at, run.begin() + end));
            }
            return text;
        },
        kTooManySegments),
    Fails("TenMegabytesOfDuplicateRecords", DuplicateRecordsFile, kTooManySegments),
    // An ELF file is read whole before its headers are looked at, but never more than this.
    Fails(
        "ElfLongerThanAnyProgram",
        []
        {
            return "\x7f"
                   "ELF" +
                   std::string((64 << 20) - 3, '\0');
        },
        "File '{path}' is longer than 64 MiB: not an AVR program\n"),
    // Old Mac line ends: every record is a line of its own, none is skipped.
    Loads(
        "IntelHexWithCrLineEnds",
        [] { return WithLineEnds(IntelHex(0x100, ProgramBytes(3000)), '\r'); },
        []
        {
            std::vector<Segment> segments;
            AppendChain(segments, 0x100, ProgramBytes(3000));
            return segments;
        }),
    // Nothing is merged: every record that does not continue the run starts a segment, also
    // where it only repeats what an earlier one gave.
    Loads("DuplicateAndOverlappingRecords",
          Text(HexRecord(0x100, 0, {1, 2, 3, 4}) + HexRecord(0x100, 0, {1, 2, 3, 4}) +
               HexRecord(0x102, 0, {3, 4, 11, 12}) + HexRecord(0x106, 0, {13}) +
               HexRecord(0x100, 0, {1}) + kIhexEnd),
          Image({{0x100, {1, 2, 3, 4}},
                 {0x100, {1, 2, 3, 4}},
                 {0x102, {3, 4, 11, 12, 13}},
                 {0x100, {1}}})),
};

class HostileFiles : public ::testing::TestWithParam<HostileFile>
{
};

TEST_P(HostileFiles, EndWithTheirErrorOrTheRightImage)
{
    const HostileFile& hostile = GetParam();
    TempDir dir;
    std::string path = dir.file("program", hostile.contents());
    int freeFd = LowestFreeFd();

    FileInfo* image = nullptr;
    std::string err;
    Millis took;
    {
        StderrCapture stderrCapture;
        Clock::time_point start = Clock::now();
        image = ReadFile(path.c_str());
        took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        err = stderrCapture.text();
    }

    EXPECT_LT(took.count(), kLoadBound.count()) << "ReadFile took " << took.count() << " ms";
    EXPECT_EQ(LowestFreeFd(), freeFd) << "a descriptor was left open";
    if (hostile.segments == nullptr)
    {
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(err, WithPath(hostile.error, path));
    }
    else
    {
        EXPECT_EQ(err, "");
        if (image != nullptr)
        {
            EXPECT_STREQ(image->fileName, path.c_str());
            std::vector<Segment> expected = hostile.segments();
            std::vector<Segment> actual = SegmentsOf(image);
            EXPECT_EQ(actual.size(), expected.size());
            size_t common = std::min(actual.size(), expected.size());
            for (size_t i = 0; i < common; i++)
            {
                if (!(actual[i] == expected[i]))
                {
                    ADD_FAILURE() << "segment " << i << " is " << actual[i] << ", expected "
                                  << expected[i];
                    break;
                }
            }
        }
        else
        {
            ADD_FAILURE() << "ReadFile refused the file";
        }
    }
    FreeFile(image);
}

INSTANTIATE_TEST_SUITE_P(ReadFile, HostileFiles, ::testing::ValuesIn(kHostileFiles),
                         [](const ::testing::TestParamInfo<HostileFile>& info)
                         { return std::string(info.param.name); });

// The program refuses a broken file before it touches the port, with the parser's message
// as all of its standard error.
TEST(HostileFilesProgram, BrokenFileEndsTheProgramBeforeThePortIsOpened)
{
    struct Case
    {
        std::string contents;
        std::string error;
        std::string path = ""; // a file of the system's instead of the contents
    };
    const Case cases[] = {
        {std::string(":0200\0"
                     "0000AB55A4\n",
                     17),
         "Error: line 1: parsing addr, expecting hex digit, found '\n"},
        {"S1" + kMegabyte + "\n", kLongLine},
        {"; made by hand" + HexRecord(0, 0, {1}) + kIhexEnd,
         "Error: line 1: record start ':' after other text\n"},
        {"S134" + std::string(94, '0') + "\n",
         "Error: line 1: parsing data, expecting hex digit, found '\n'\n"},
        {DuplicateRecordsFile(), kTooManySegments},
        // Read for ever, were it read at all.
        {"", "File '/dev/zero' is a character device, not a regular file\n", "/dev/zero"},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        std::string path = c.path.empty() ? dir.file("program", c.contents) : c.path;
        SCOPED_TRACE(c.error);
        RunResult run = RunTarvik({"-p", "/dev/null", path}, Millis(5000 * kSlowdown));
        ASSERT_TRUE(run.exit.finished);
        EXPECT_TRUE(run.exit.exited);
        EXPECT_EQ(run.exit.code, 1);
        EXPECT_EQ(run.err, WithPath(c.error, path));
        EXPECT_EQ(run.out, "");
    }
}

// A FIFO given as the program file is refused at once, before the port is opened, instead of
// waiting for a writer that may never come.
TEST(HostileFilesProgram, FifoIsRefusedAtOnceBeforeThePortIsOpened)
{
    TempDir dir;
    std::string path = dir.path() + "/app.hex";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    Clock::time_point start = Clock::now();
    RunResult run = RunTarvik({"--reset", "--exit", "-p", "/dev/null", path}, Millis(5000));
    Millis took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    // A reader still waiting in its open is let go by a writer's.
    int unblock = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0)
    {
        close(unblock);
    }

    ASSERT_TRUE(run.exit.finished);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.err, "File '" + path + "' is a FIFO, not a regular file\n");
    EXPECT_EQ(run.out, "");
    EXPECT_LT(took.count(), 1000 * kSlowdown);
}

// Ten megabytes load and the program is up on its serial line within a couple of seconds.
TEST(HostileFilesProgram, TenMegabyteFileLoadsQuickly)
{
    TempDir dir;
    std::string path = dir.file("big.hex", BigIhexFile());
    PtyPair line;

    Clock::time_point start = Clock::now();
    TarvikProcess process({"-p", line.slavePath(), path});
    EXPECT_TRUE(process.waitForOutput("ReaderThread started\n", kLoadBound))
        << process.out() << process.err();
    Millis took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    EXPECT_LT(took.count(), kLoadBound.count());
    EXPECT_EQ(process.err(), "");

    process.signal(SIGTERM);
    EXPECT_TRUE(process.wait(Millis(5000)).finished);
}

} // namespace
