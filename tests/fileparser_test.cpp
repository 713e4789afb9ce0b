// The record parser on small files: the callbacks it makes and the exact fault lines it writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "FileParser.h"
#include "RecordLines.h"

namespace
{

using Events = std::vector<std::string>;

// Renders up to three numbers through one format; arguments the format does not use are ignored.
// The parameters are unsigned long, so a uint32_t address is widened and matches %lx or %lu.
// snprintf cuts the result at 159 characters, so a longer expected message needs a bigger buffer
// first.
std::string Format(const char* fmt, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
    char text[160];
    snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

// Ends each entry with a line feed, the last one included. A case that needs a last line without a
// line end, or CR line ends, has to build its text by hand or go through WithLineEnds.
std::string Lines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    return text;
}

// Records every call but ParseError, which keeps its default so the real output is checked.
class RecordingCallback : public ParserCallback
{
  public:
    // The event is stored before the failure check, so a call told to fail still shows up in the
    // list. FailingCallbackStopsTheParseSilently relies on this to see which call was the last.
    bool StartSegment(uint32_t addr) override
    {
        m_events.push_back(Format("start %lx", addr));
        return m_failAt != "start";
    }
    bool Data(const RecordData* recData) override
    {
        // Copies m_dataLen bytes out during the call, so the event does not depend on the record's
        // lifetime. The line number prints in decimal and the address in hex. An empty record
        // leaves a trailing space, as in "data 2 40 ".
        Bytes data(recData->m_data, recData->m_data + recData->m_dataLen);
        m_events.push_back(Format("data %lu %lx ", recData->m_lineNum, recData->m_addr) +
                           HexDigits(data));
        // The unused tail of the record must be zero. Otherwise an extra event is added, which
        // makes the comparison with the expected list fail; the break limits that to one event per
        // record. sizeof gives the full capacity here because m_data is an array, and would be
        // wrong for a pointer.
        for (size_t i = recData->m_dataLen; i < sizeof(recData->m_data); i++)
        {
            if (recData->m_data[i] != 0)
            {
                m_events.push_back("stale byte past the record's data");
                break;
            }
        }
        return m_failAt != "data";
    }
    bool FinishSegment(uint32_t addr, uint32_t len) override
    {
        // Address in hex but length in decimal: "finish 12350 17" is a run of 17 bytes, not 0x17.
        m_events.push_back(Format("finish %lx %lu", addr, len));
        return m_failAt != "finish";
    }

    Events m_events;
    // Names the callback that returns false: "start", "data" or "finish". Left empty it matches
    // none of them, so the parse runs on.
    std::string m_failAt;
};

struct ParseResult
{
    bool ok;
    Events events;
    std::string errors;
};

// Runs one parse over text held in a temporary file and returns the verdict, the callbacks and
// what went to stderr. Results are returned rather than checked here, so callers can also compare
// two parses with each other.
ParseResult ParseText(const std::string& text, const std::string& failAt = "")
{
    FILE* fs = tmpfile();
    // An ASSERT cannot be used here, since it returns without a value and this function has a
    // result to return.
    EXPECT_NE(fs, nullptr);
    fwrite(text.data(), 1, text.size(), fs);
    // Moves back to the start, so the parser reads what was just written. C also requires a
    // reposition or flush between writing and reading the same stream.
    rewind(fs);
    RecordingCallback callback;
    callback.m_failAt = failAt;
    FileParser parser;
    // The capture spans just the parse. GoogleTest allows one stderr capture at a time, so it must
    // be ended before another ParseText call starts one.
    testing::internal::CaptureStderr();
    bool ok = parser.ParseFile(fs, &callback);
    std::string errors = testing::internal::GetCapturedStderr();
    // The stream is still open after ParseFile and is closed here; closing it also deletes the
    // temporary file.
    fclose(fs);
    return {ok, callback.m_events, errors};
}

// Filled by position in the case tables, so the order of the fields matters: name, input, expected
// verdict, expected callbacks, expected stderr text.
struct ParseCase
{
    const char* name;
    std::string text;
    bool ok;
    Events events;
    std::string errors;
};

// Uses EXPECT throughout, so one bad case does not hide the ones after it. The trace puts the case
// name into each failure message, which the shared line numbers here could not tell apart.
void RunCases(const std::vector<ParseCase>& cases)
{
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ParseResult result = ParseText(c.text);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.events, c.events);
        EXPECT_EQ(result.errors, c.errors);
    }
}

// The Intel HEX end record: count 00, address 0000, type 01. The checksum brings the byte sum to 0
// modulo 256, so 0x100 - 0x01 = 0xFF.
const std::string kIhexEnd = ":00000001FF";

// A file with nothing to load counts as success, not as an error. The second text starts a line
// with a lower-case s, which must not make the file an S-record file.
TEST(FileParser, FilesWithoutRecordsMakeNoCallback)
{
    RunCases({
        {"empty file", "", true, {}, ""},
        {"only text", "a comment\n\nsrecord-ish but lower case\n", true, {}, ""},
    });
}

TEST(FileParser, IntelHexRunsAndLineNumbers)
{
    // A record continues the open run if its address equals the run's start plus its length so
    // far: 0x100 + 3 = 0x103 joins, while a second record at 0x20 does not, since 0x21 would be
    // next. An empty run at 0x40 still expects 0x40, so the record after it joins. Line numbers
    // start at 1 and include skipped lines, hence "data 3" for the first record after two lines of
    // text.
    RunCases({
        {"text before the first record, run closed by the end record",
         Lines({"; built by hand", "", Ihex(0x100, 0, {1, 2, 3}), Ihex(0x103, 0, {4}), kIhexEnd}),
         true,
         {"start 100", "data 3 100 010203", "data 4 103 04", "finish 100 4"},
         ""},
        {"blank, foreign and S lines skipped anywhere, but counted",
         Lines({Ihex(0, 0, {0xAA}), "", "garbage", Srec('1', 0x1000, {1}), Ihex(1, 0, {0xBB})}),
         true,
         {"start 0", "data 1 0 AA", "data 5 1 BB", "finish 0 2"},
         ""},
        {"lower case digits, CR LF and text after the checksum",
         ":0200100001ab42\r\n:01001200cd20 trailing text\r\n",
         true,
         {"start 10", "data 1 10 01AB", "data 2 12 CD", "finish 10 3"},
         ""},
        {"end record splits contiguous data; data after it is still parsed",
         Lines({Ihex(0, 0, {1, 2}), kIhexEnd, Ihex(2, 0, {3})}),
         true,
         {"start 0", "data 1 0 0102", "finish 0 2", "start 2", "data 3 2 03", "finish 2 1"},
         ""},
        {"a lower address, a gap and the same address each start a new run",
         Lines({Ihex(0x10, 0, {1}), Ihex(0x08, 0, {2}), Ihex(0x20, 0, {3}), Ihex(0x20, 0, {4})}),
         true,
         {"start 10", "data 1 10 01", "finish 10 1", "start 8", "data 2 8 02", "finish 8 1",
          "start 20", "data 3 20 03", "finish 20 1", "start 20", "data 4 20 04", "finish 20 1"},
         ""},
        {"zero-length record at a new address starts an empty run",
         Lines({Ihex(0, 0, {1}), Ihex(0x40, 0, {}), Ihex(0x40, 0, {2})}),
         true,
         {"start 0", "data 1 0 01", "finish 0 1", "start 40", "data 2 40 ", "data 3 40 02",
          "finish 40 1"},
         ""},
        {"bytes past a short record are cleared",
         Lines({Ihex(0, 0, Sequence(10, 0x80)), Ihex(10, 0, {7})}),
         true,
         {"start 0", "data 1 0 " + HexDigits(Sequence(10, 0x80)), "data 2 a 07", "finish 0 11"},
         ""},
    });
}

// A type 2 record sets a base of its value times 16, added to the offsets that follow. What
// decides whether a run goes on is the resulting address, not the base.
TEST(FileParser, IntelHexSegmentBase)
{
    // 0x1234 * 16 + 0x10 = 0x12350, and 16 bytes later the run expects 0x12360. The new base gives
    // 0x1235 * 16 + 0x10 = 0x12360, so the run goes on to 17 bytes. In the second case the single
    // byte 0x10 is read as 0x1000, which gives 0x10000 + 4 = 0x10004.
    RunCases({
        {"base added to the offset; a base change does not end the run",
         Lines({Ihex(0, 2, {0x12, 0x34}), Ihex(0x10, 0, Sequence(16)), Ihex(0, 2, {0x12, 0x35}),
                Ihex(0x10, 0, {0xEE}), Ihex(0, 2, {0x20, 0x00}), Ihex(0, 0, {0xDD})}),
         true,
         {"start 12350", "data 2 12350 " + HexDigits(Sequence(16)), "data 4 12360 EE",
          "finish 12350 17", "start 20000", "data 6 20000 DD", "finish 20000 1"},
         ""},
        {"count 0 sets the base to 0, count 1 takes its byte as the high byte",
         Lines({Ihex(0, 2, {0x10}), Ihex(4, 0, {1}), Ihex(0, 2, {}), Ihex(4, 0, {2})}),
         true,
         {"start 10004", "data 2 10004 01", "finish 10004 1", "start 4", "data 4 4 02",
          "finish 4 1"},
         ""},
    });
}

TEST(FileParser, IntelHexRecordSizes)
{
    // The 64 is fixed and the length is left as %lu for Format to fill in. The Intel HEX message
    // ends in two line feeds, while the S-record message for the same fault ends in one.
    std::string tooLong = "Error: line 2: line length is longer than our internal buffer. LineLen "
                          "= %lu, internal buffer = 64\n\n";
    // The first case is contiguous across the sizes: 0x100 + 45 = 0x12D, 0x12D + 64 = 0x16D, and
    // the run totals 45 + 64 + 1 = 110 bytes. In the last case the line holds no data at all, so
    // an error about the length rather than a missing digit shows that the count is checked first.
    RunCases({
        {"45 and 64 bytes load where they belong",
         Lines({Ihex(0x100, 0, Sequence(45)), Ihex(0x12D, 0, Sequence(64, 0x80)),
                Ihex(0x16D, 0, {0xEE})}),
         true,
         {"start 100", "data 1 100 " + HexDigits(Sequence(45)),
          "data 2 12d " + HexDigits(Sequence(64, 0x80)), "data 3 16d EE", "finish 100 110"},
         ""},
        {"65 bytes exceed the record buffer",
         Lines({Ihex(0, 0, {1}), Ihex(1, 0, Sequence(65))}),
         false,
         {"start 0", "data 1 0 01"},
         Format(tooLong.c_str(), 65)},
        {"count 255 is refused before its data is read",
         Lines({"", ":FF000000"}),
         false,
         {},
         Format(tooLong.c_str(), 255)},
    });
}

TEST(FileParser, IntelHexFaults)
{
    // In the first case the bytes before the checksum add up to 0x01 + 0x4C = 0x4D, so 0x100 -
    // 0x4D = 0xB3 is expected. Where a record is cut short, the message holds a real line feed
    // between the quotes. A fault leaves an open run without its finish call, so a callback cannot
    // count on one after a failed parse.
    RunCases({
        {"checksum shows the expected byte",
         Lines({"", ":010000004C00"}),
         false,
         {},
         "Error: line 2: found checksum 0x00, expecting 0xb3\n"},
        {"record cut short by its line feed",
         ":0100000041\n",
         false,
         {},
         "Error: line 1: parsing checksum, expecting hex digit, found '\n'\n"},
        {"non-hex digit in the address",
         ":01000G0041BE\n",
         false,
         {},
         "Error: line 1: parsing addr, expecting hex digit, found 'G'\n"},
        {"space in the count",
         ": 1000000FF00\n",
         false,
         {},
         "Error: line 1: parsing count, expecting hex digit, found ' '\n"},
        {"start address record (type 3) after data: no finish for the open run",
         Lines({Ihex(0, 0, {1}), Ihex(0, 3, {0, 0, 0x38, 0})}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: Unrecognized record type: 3\n"},
        {"extended linear address (type 4)",
         Lines({Ihex(0, 4, {0, 0})}),
         false,
         {},
         "Error: line 1: Unrecognized record type: 4\n"},
        {"start linear address (type 5)",
         Lines({Ihex(0, 5, {0, 0, 0, 0})}),
         false,
         {},
         "Error: line 1: Unrecognized record type: 5\n"},
    });
}

TEST(FileParser, SRecordRunsAndAddresses)
{
    // Addresses take two bytes in S1, three in S2 and four in S3. Records that carry no data make
    // no callback but do end the run: in the third case addresses 0 to 4 are contiguous, yet five
    // runs come out. An empty S1 at 0x12 fits the end of the run from 0x10 and leaves its length
    // at 2.
    RunCases({
        {"text before the first record; header, data and termination",
         Lines({"# comment", "", Srec('0', 0, {'h', 'i'}), Srec('1', 0x1234, {1, 2}),
                Srec('1', 0x1236, {3}), Srec('9', 0, {})}),
         true,
         {"start 1234", "data 4 1234 0102", "data 5 1236 03", "finish 1234 3"},
         ""},
        {"S2 and S3 addresses",
         Lines({Srec('2', 0x123456, {1}), Srec('3', 0x89ABCDEF, {2})}),
         true,
         {"start 123456", "data 1 123456 01", "finish 123456 1", "start 89abcdef",
          "data 2 89abcdef 02", "finish 89abcdef 1"},
         ""},
        {"S0, S5 and S7 to S9 each split contiguous data",
         Lines({Srec('1', 0, {1}), Srec('0', 0, {}), Srec('1', 1, {2}), Srec('5', 2, {}),
                Srec('1', 2, {3}), Srec('7', 0, {}), Srec('1', 3, {4}), Srec('8', 0, {}),
                Srec('1', 4, {5})}),
         true,
         {"start 0", "data 1 0 01", "finish 0 1", "start 1", "data 3 1 02", "finish 1 1", "start 2",
          "data 5 2 03", "finish 2 1", "start 3", "data 7 3 04", "finish 3 1", "start 4",
          "data 9 4 05", "finish 4 1"},
         ""},
        {"lower case digits, CR LF and text after the checksum",
         "S1050010abcd72\r\nS1030012EA x\r\n",
         true,
         {"start 10", "data 1 10 ABCD", "data 2 12 ", "finish 10 2"},
         ""},
        {"zero-length record is a run of its own",
         Lines({Srec('1', 0x20, {}), Srec('1', 0x10, {9})}),
         true,
         {"start 20", "data 1 20 ", "finish 20 0", "start 10", "data 2 10 09", "finish 10 1"},
         ""},
    });
}

TEST(FileParser, SRecordRecordSizes)
{
    // The bound is the largest count of the record's type: its address, 64 data bytes and the
    // checksum.
    struct
    {
        char type;
        uint32_t address;
        // For S1 this is 2 + 64 + 1 = 67. The one extra address byte of S2 and the two of S3 give
        // 68 and 69.
        unsigned maxCount;
    } types[] = {{'1', 0x1000, 67}, {'2', 0x123400, 68}, {'3', 0x89ABCD00, 69}};
    for (const auto& t : types)
    {
        SCOPED_TRACE(std::string("S") + t.type);
        std::string full = Srec(t.type, t.address, Sequence(64));
        // Characters 2 and 3 of the line are the count field, "43" for S1. The check ties the
        // table to the lines Srec builds; if they disagreed, the bounds below would test the wrong
        // sizes, so the test stops here.
        ASSERT_EQ(full.substr(2, 2), Format("%02lX", t.maxCount));
        // One record at the limit must load and one a byte longer must fail. The follow-up byte at
        // address + 64 shows that the full record advanced the run by its whole size, giving a
        // total of 65.
        RunCases({
            {"64 bytes load where they belong",
             Lines({full, Srec(t.type, t.address + 64, {0xEE})}),
             true,
             {Format("start %lx", t.address),
              Format("data 1 %lx ", t.address) + HexDigits(Sequence(64)),
              Format("data 2 %lx EE", t.address + 64), Format("finish %lx 65", t.address)},
             ""},
            {"65 bytes exceed the record buffer",
             Lines({Srec(t.type, t.address, Sequence(65))}),
             false,
             {},
             Format("Error: line 1: line length is longer than our internal buffer. LineLen = "
                    "%lu, internal buffer = %lu\n",
                    t.maxCount + 1, t.maxCount)},
        });
    }
    // Count 0x34 is 52: two address bytes, 49 data bytes and a checksum. The 47 bytes present fill
    // the address and 45 data bytes, so the digits end inside the data. The header with 65 bytes
    // has count 2 + 65 + 1 = 68, one over the limit that S1 has too.
    RunCases({
        {"count 52 runs out in the data at its line feed",
         "S134" + HexDigits(Sequence(47)) + "\n",
         false,
         {},
         "Error: line 1: parsing data, expecting hex digit, found '\n'\n"},
        {"count 255 is refused before its data is read",
         "S1FF\n",
         false,
         {},
         "Error: line 1: line length is longer than our internal buffer. LineLen = 255, internal "
         "buffer = 67\n"},
        {"a long header record is refused like data",
         Lines({Srec('0', 0, Sequence(65))}),
         false,
         {},
         "Error: line 1: line length is longer than our internal buffer. LineLen = 68, internal "
         "buffer = 67\n"},
    });
}

// Once a file is known to hold S-records, each further line must start with an upper-case S. Blank
// lines, comments and Intel HEX lines, which an Intel HEX file may contain or skip, are faults
// here.
TEST(FileParser, SRecordFaults)
{
    std::string data = Srec('1', 0, {1});
    // The S-record checksum is the complement of the low byte of the sum: 0x04 + 0x01 = 0x05 gives
    // 0xFA. The lines with too small a count carry correct checksums, so the count is their only
    // fault; S1 needs at least 3 (two address bytes and the checksum) and S3 at least 5. Digits
    // missing from an S-record address are reported under "parsing data".
    RunCases({
        {"empty last line",
         data + "\n\n",
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: doesn't start with an 'S'\n"},
        {"Intel HEX line in an S-record file",
         Lines({data, kIhexEnd}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: doesn't start with an 'S'\n"},
        {"lower-case s",
         Lines({data, "s9030000FC"}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: doesn't start with an 'S'\n"},
        {"type not a digit",
         "SX030000FC\n",
         false,
         {},
         "Error: line 1: expecting digit (0-9), found: 'X'\n"},
        {"S4", Lines({Srec('4', 0, {1})}), false, {}, "Error: line 1: Unrecognized S-Record: S4\n"},
        {"S6", Lines({Srec('6', 0, {1})}), false, {}, "Error: line 1: Unrecognized S-Record: S6\n"},
        {"checksum",
         "S1040000017A\n",
         false,
         {},
         "Error: line 1: found checksum 0x7a, expecting 0xfa\n"},
        {"address cut short by the line feed",
         "S10300\n",
         false,
         {},
         "Error: line 1: parsing data, expecting hex digit, found '\n'\n"},
        {"S1 count 2",
         "S10200FD\n",
         false,
         {},
         "Error: line 1: S1 record too short for its address: count 2\n"},
        {"S1 count 0",
         "S100FF\n",
         false,
         {},
         "Error: line 1: S1 record too short for its address: count 0\n"},
        {"S3 count 4",
         "S304000000FB\n",
         false,
         {},
         "Error: line 1: S3 record too short for its address: count 4\n"},
    });
}

TEST(FileParser, AddressesNearTheTopOfMemory)
{
    // 0xFFFFFFF0 + 16 is 2^32, which is 0 in 32 bits. The first case makes sure that this wrapped
    // value is not taken as the next address of the run, so the record at 0 opens a new one. With
    // 32 bytes the record would pass the top by 16 and is refused before any callback.
    RunCases({
        {"data ending exactly at the top; a record at 0 does not continue it",
         Lines({Srec('3', 0xFFFFFFF0, Sequence(16)), Srec('3', 0, {1})}),
         true,
         {"start fffffff0", "data 1 fffffff0 " + HexDigits(Sequence(16)), "finish fffffff0 16",
          "start 0", "data 2 0 01", "finish 0 1"},
         ""},
        {"a record crossing the top is refused",
         Lines({Srec('3', 0xFFFFFFF0, Sequence(32))}),
         false,
         {},
         "Error: line 1: data at 0xfffffff0 (32 bytes) runs past the end of the 32-bit address "
         "space\n"},
    });
}

// Replaces each line feed with the given line end and copies the other characters as they are. The
// input should have plain LF line ends, since a CR already in it would stay and add to the new
// one.
std::string WithLineEnds(const std::string& text, const std::string& lineEnd)
{
    std::string converted;
    for (char ch : text)
    {
        converted += ch == '\n' ? lineEnd : std::string(1, ch);
    }
    return converted;
}

TEST(FileParser, LoneCrEndsALineLikeLf)
{
    // Each file reads the same with LF, CR LF and lone CR line ends: records, line numbers
    // and faults.
    const std::string lfFiles[] = {
        Lines({"; built 12:30 by make", "", Ihex(0x100, 0, {1, 2, 3}), Ihex(0x103, 0, {4}), "",
               Ihex(0x10, 0, {5}), kIhexEnd}),
        Lines({Ihex(0, 0, Sequence(64)), Ihex(64, 0, {0xFF}), kIhexEnd}),
        Lines({Ihex(0, 0, {1}), "", "; note", ":0100000041", Ihex(1, 0, {2})}),
        Lines({"# header", Srec('0', 0, {'h'}), Srec('1', 0x10, {1, 2}), Srec('1', 0x12, {3}),
               Srec('9', 0, {})}),
        Lines({Srec('1', 0, Sequence(64)), Srec('1', 0x40, {7})}),
        Lines({std::string(1023, ';'), Ihex(0, 0, {1})}),
        Lines({std::string(1024, ';'), Ihex(0, 0, {1})}),
    };
    // The LF parse of each file is the reference, whether it succeeds or fails, so the files with
    // a fault also check that line numbers and messages agree. The two long comments sit on either
    // side of the line length limit.
    for (const std::string& lf : lfFiles)
    {
        SCOPED_TRACE(lf);
        ParseResult expected = ParseText(lf);
        for (const char* lineEnd : {"\r", "\r\n"})
        {
            ParseResult result = ParseText(WithLineEnds(lf, lineEnd));
            EXPECT_EQ(result.ok, expected.ok);
            EXPECT_EQ(result.events, expected.events);
            EXPECT_EQ(result.errors, expected.errors);
        }
    }
    RunCases({
        {"CR-only file loads every record",
         WithLineEnds(lfFiles[0], "\r"),
         true,
         {"start 100", "data 3 100 010203", "data 4 103 04", "finish 100 4", "start 10",
          "data 6 10 05", "finish 10 1"},
         ""},
        {"CR CR LF is an empty line and a line end",
         Ihex(0, 0, {1}) + "\r\r\n:0100000041\r\n",
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 3: parsing checksum, expecting hex digit, found '\n'\n"},
    });
}

// Every physical line is one line, however long: numbers after a long line stay right.
TEST(FileParser, LongLinesKeepPhysicalLineNumbers)
{
    std::string comment150 = "; " + std::string(148, '-');
    // The record alone is 139 characters: colon, 8 header digits, 128 data digits and 2 checksum
    // digits. With the trailing text the line reaches 342, still within the limit.
    std::string longIhex = Ihex(0, 0, Sequence(64)) + " ; " + std::string(200, 'x');
    std::string longSrec = Srec('3', 0, Sequence(64)) + std::string(20, ' ');
    // Each table entry ends in a faulty record, because its message shows the line count reached
    // after the long lines. The second S-record repeats address 0 while the run expects 0x40, so
    // it closes the run and starts another.
    const ParseCase lfCases[] = {
        {"bad record after a 150-character comment",
         Lines({comment150, ":0100000041"}),
         false,
         {},
         "Error: line 2: parsing checksum, expecting hex digit, found '\n'\n"},
        {"long record lines and comments between records",
         Lines({longIhex, comment150, Ihex(64, 0, {1}), std::string(1000, ';'), ":0100410041"}),
         false,
         {"start 0", "data 1 0 " + HexDigits(Sequence(64)), "data 3 40 01"},
         "Error: line 5: parsing checksum, expecting hex digit, found '\n'\n"},
        {"long S-record lines",
         Lines({longSrec, longSrec, "S1040000017A"}),
         false,
         {"start 0", "data 1 0 " + HexDigits(Sequence(64)), "finish 0 64", "start 0",
          "data 2 0 " + HexDigits(Sequence(64))},
         "Error: line 3: found checksum 0x7a, expecting 0xfa\n"},
    };
    for (const char* lineEnd : {"\n", "\r\n", "\r"})
    {
        // Prints the line end in escaped form, since a bare CR or LF would be invisible in the
        // failure output.
        SCOPED_TRACE(testing::PrintToString(lineEnd));
        for (const ParseCase& c : lfCases)
        {
            // Works on a copy, because the table must keep its LF text for the next line end.
            ParseCase converted = c;
            converted.text = WithLineEnds(c.text, lineEnd);
            RunCases({converted});
        }
    }
}

// A line end counts as one character, whatever its form, and the last line may lack one.
TEST(FileParser, LineLengthBound)
{
    std::string longError = "Error: line %lu: line longer than 1024 characters: not a record\n";
    std::string data = Ihex(0, 0, {1});
    // The limit is 1024 with the line end counted: 1023 + 1 passes and 1024 + 1 fails, while 1024
    // without a line end passes. The record padded to 1024 characters makes no callback, so a
    // line's length is checked before its record is delivered.
    RunCases({
        {"1023 characters and a line feed",
         Lines({std::string(1023, ';'), data}),
         true,
         {"start 0", "data 2 0 01", "finish 0 1"},
         ""},
        {"1023 characters and CR LF",
         std::string(1023, ';') + "\r\n" + data + "\r\n",
         true,
         {"start 0", "data 2 0 01", "finish 0 1"},
         ""},
        {"a last line of 1024 characters without a line end",
         data + "\n" + std::string(1024, ';'),
         true,
         {"start 0", "data 1 0 01", "finish 0 1"},
         ""},
        {"1024 characters and a line feed",
         Lines({std::string(1024, ';'), data}),
         false,
         {},
         Format(longError.c_str(), 1)},
        {"a long line after other lines: data before it stays unfinished",
         Lines({data, "", "; a", "", "", "", std::string(5000, ' ') + data}),
         false,
         {"start 0", "data 1 0 01"},
         Format(longError.c_str(), 7)},
        {"a last line of 1025 characters without a line end",
         data + "\n" + std::string(1025, ';'),
         false,
         {"start 0", "data 1 0 01"},
         Format(longError.c_str(), 2)},
        {"a record with too much text after it",
         Lines({data + std::string(1024 - data.size(), ' ')}),
         false,
         {},
         Format(longError.c_str(), 1)},
        {"an S-record file",
         Lines({Srec('1', 0, {1}), "S1" + std::string(2000, '0')}),
         false,
         {"start 0", "data 1 0 01"},
         Format(longError.c_str(), 2)},
    });
}

TEST(FileParser, BlanksAndByteOrderMarkBeforeARecord)
{
    // The UTF-8 byte-order mark. It is skipped at the start of the file and takes nothing from the
    // first line's 1024 characters; on a later line it counts as other text.
    const std::string bom = "\xEF\xBB\xBF";
    std::string data = Srec('1', 0, {1});
    // Spaces and tabs may stand before a colon but not before an S. The message for the latter
    // depends on the state: before the first record the S is found after other text, while later
    // the line simply does not start with an S.
    RunCases({
        {"blanks before the colon",
         Lines({"  " + Ihex(0, 0, {1}), "\t" + Ihex(1, 0, {2}), " \t " + kIhexEnd}),
         true,
         {"start 0", "data 1 0 01", "data 2 1 02", "finish 0 2"},
         ""},
        {"byte-order mark before the first record",
         bom + Lines({Ihex(0x20, 0, {9}), kIhexEnd}),
         true,
         {"start 20", "data 1 20 09", "finish 20 1"},
         ""},
        {"byte-order mark before a comment",
         bom + Lines({"; made by hand", Ihex(0, 0, {1})}),
         true,
         {"start 0", "data 2 0 01", "finish 0 1"},
         ""},
        {"byte-order mark takes no room of the first line",
         bom + Lines({std::string(1023, ';'), Ihex(0, 0, {1})}),
         true,
         {"start 0", "data 2 0 01", "finish 0 1"},
         ""},
        {"byte-order mark before S-records",
         bom + Lines({Srec('1', 0x10, {1}), Srec('9', 0, {})}),
         true,
         {"start 10", "data 1 10 01", "finish 10 1"},
         ""},
        {"byte-order mark inside the file is other text",
         Lines({Ihex(0, 0, {1}), bom + Ihex(1, 0, {2})}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: record start ':' after other text\n"},
        {"blanks before the first S are refused",
         Lines({"  " + data}),
         false,
         {},
         "Error: line 1: record start 'S' after other text\n"},
        {"blanks before a later S are refused",
         Lines({data, " " + Srec('1', 1, {2})}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: doesn't start with an 'S'\n"},
    });
}

TEST(FileParser, RecordBehindOtherTextIsRefused)
{
    // A colon in a comment matters only if a whole record could follow it. The shortest record has
    // ten digits (count, address, type, checksum), so nine digits after "id:" are skipped and the
    // end record behind "x" is refused. Two records on one line make no callback, not even for the
    // first. S-record text is no fault in an Intel HEX file.
    RunCases({
        {"comments with colons are skipped",
         Lines({"; built 12:30:45 by make", "; mac 00:1A:2B:3C:4D:5E", Ihex(0, 0, {1}),
                "; note: ABCDEF0123456789", "; id:123456789 nine digits", kIhexEnd}),
         true,
         {"start 0", "data 3 0 01", "finish 0 1"},
         ""},
        {"S-record text in an Intel HEX file is skipped",
         Lines({Ihex(0, 0, {1}), "# " + Srec('1', 1, {2})}),
         true,
         {"start 0", "data 1 0 01", "finish 0 1"},
         ""},
        {"record behind text between records",
         Lines({Ihex(0, 0, {1}), "; next" + Ihex(1, 0, {2})}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: record start ':' after other text\n"},
        {"shortest record behind text",
         Lines({Ihex(0, 0, {1}), "x" + kIhexEnd}),
         false,
         {"start 0", "data 1 0 01"},
         "Error: line 2: record start ':' after other text\n"},
        {"record behind text before the first record",
         Lines({"junk" + Ihex(0, 0, {1}), Ihex(1, 0, {2})}),
         false,
         {},
         "Error: line 1: record start ':' after other text\n"},
        {"two records on one line",
         Lines({Ihex(0, 0, {1}) + Ihex(1, 0, {2})}),
         false,
         {},
         "Error: line 1: record start ':' after other text\n"},
        {"S-record behind text before the first record",
         Lines({"# " + Srec('1', 0, {1}), Srec('1', 1, {2})}),
         false,
         {},
         "Error: line 1: record start 'S' after other text\n"},
        {"two S-records on one line",
         Lines({Srec('1', 0, {1}) + " " + Srec('1', 1, {2})}),
         false,
         {},
         "Error: line 1: record start 'S' after other text\n"},
        {"colons far into a long comment",
         Lines({Ihex(0, 0, {1}), std::string(900, ';') + ":30 by make, 12:30:45"}),
         true,
         {"start 0", "data 1 0 01", "finish 0 1"},
         ""},
    });
}

// However far into a long line a record stands, it is found and refused on its own line.
TEST(FileParser, RecordFarBehindTextIsRefused)
{
    struct
    {
        // Text placed ahead of the tested line. The Intel HEX kind has a good record there, so the
        // format is already settled; the S-record kind has none and is still undecided.
        std::string before;
        std::string record;
        std::string error;
    } kinds[] = {
        {Ihex(0, 0, {1}) + "\n", Ihex(1, 0, {2}),
         "Error: line 2: record start ':' after other text\n"},
        {"", Srec('1', 1, {2}), "Error: line 1: record start 'S' after other text\n"},
    };
    for (const auto& kind : kinds)
    {
        // Offsets from next to the line start to deep inside it. Even at 1000 the line stays below
        // 1024 characters, so the refusal comes from the record and not from the line length.
        for (size_t at : {1, 98, 99, 100, 150, 1000})
        {
            SCOPED_TRACE(kind.record + " at " + std::to_string(at));
            ParseResult result = ParseText(kind.before + std::string(at, '#') + kind.record + "\n");
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.errors, kind.error);
        }
    }
}

TEST(FileParser, FailingCallbackStopsTheParseSilently)
{
    // The second record leaves a gap after the first, which forces a finish call in the middle of
    // the file. Without it a failing finish would be seen just at the end of the input, where
    // there is nothing left to stop.
    std::string text = Lines({Ihex(0, 0, {1}), Ihex(0x10, 0, {2})});
    struct
    {
        const char* failAt;
        Events events;
    } cases[] = {
        {"start", {"start 0"}},
        {"data", {"start 0", "data 1 0 01"}},
        {"finish", {"start 0", "data 1 0 01", "finish 0 1"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failAt);
        ParseResult result = ParseText(text, c.failAt);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.events, c.events);
        // A callback that returns false is not a fault of the file, so the parser fails without
        // writing a message.
        EXPECT_EQ(result.errors, "");
    }
}

TEST(FileParser, FileThatCannotBeOpenedOrReadFailsSilently)
{
    // Two ways to fail: the first path does not exist, while "/" is a directory, which Linux lets
    // fopen open for reading but then refuses to read.
    for (const char* name : {"/nonexistent/image.hex", "/"})
    {
        SCOPED_TRACE(name);
        RecordingCallback callback;
        FileParser parser;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(parser.ParseFile(name, &callback));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(callback.m_events.empty());
    }
}

TEST(FileParser, ParsesANamedFile)
{
    // mkstemp overwrites the six X characters with the name it picks, so this must be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/fileparser-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = Lines({Ihex(0x20, 0, {5, 6}), kIhexEnd});
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    RecordingCallback callback;
    FileParser parser;
    EXPECT_TRUE(parser.ParseFile(path, &callback));
    unlink(path);
    EXPECT_EQ(callback.m_events, (Events{"start 20", "data 1 20 0506", "finish 20 2"}));
}

// A stream whose read fails part way through a record.
ssize_t ReadThenFail(void* cookie, char* buf, size_t size)
{
    // The cookie is the string of bytes not yet handed out. It belongs to the test and must
    // outlive the stream.
    std::string* left = static_cast<std::string*>(cookie);
    // Returning -1 marks a read error. A return of 0 would mean end of file, and the test would
    // then cover a cut-off file instead.
    if (left->empty())
    {
        errno = EIO;
        return -1;
    }
    // Hands out no more than the caller's buffer holds; the rest stays in the string for the next
    // read.
    size_t len = std::min(size, left->size());
    left->copy(buf, len);
    left->erase(0, len);
    return static_cast<ssize_t>(len);
}

TEST(FileParser, ReadErrorInsideALineIsNoFaultOfTheFile)
{
    // One complete record, then a second that breaks off after its count and half its address.
    // Taken as the end of the file, this would be a missing digit to report.
    std::string left = Ihex(0, 0, {1}) + "\n:0100";
    // The three null entries are write, seek and close. The stream is read-only, and closing it
    // has nothing to free because the string is a local variable.
    cookie_io_functions_t io = {ReadThenFail, nullptr, nullptr, nullptr};
    FILE* fs = fopencookie(&left, "r", io);
    ASSERT_NE(fs, nullptr);
    RecordingCallback callback;
    FileParser parser;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parser.ParseFile(fs, &callback));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Confirms that the parse stopped on the stream's error and not at a normal end. It has to
    // come before fclose, after which the stream may not be used.
    EXPECT_TRUE(ferror(fs));
    fclose(fs);
    EXPECT_EQ(callback.m_events, (Events{"start 0", "data 1 0 01"}));
}

} // namespace
