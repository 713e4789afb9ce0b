// The MegaLoad engine in-process: it gets the target's bytes one at a time, as the reader thread
// hands them over, and sends on a real pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Engine.h"
#include "EngineFixture.h"
#include "MegaLoadTarget.h"
#include "StateMegaLoad.h"
#include "TestImage.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The longest a test waits for the engine's bytes or for the target to execute. It bounds a
// failing run, so raising it costs nothing while the tests pass.
const Millis WireTimeout(2000);
// Every byte the engine sends is in the master's queue once the state function returns, so a
// short quiet spell is enough to see that nothing more is coming.
const Millis Quiet(30);

// The check byte is the sum of the data modulo 256, with the carry dropped. For 0x01, 0x02 and 126
// bytes of 0xFF the total is 0x7D85, so the result is 0x85.
uint8_t Sum(const Bytes& bytes)
{
    uint8_t sum = 0;
    for (uint8_t byte : bytes)
    {
        sum = static_cast<uint8_t>(sum + byte);
    }
    return sum;
}

// One page as it goes on the wire: number high, number low, data, check byte.
Bytes PageOnWire(uint16_t pageNumber, const Bytes& data)
{
    // Sized once and filled in place: GCC 12 takes an insert after the two header bytes for a
    // write past them (-Warray-bounds) when it inlines the reallocation.
    Bytes wire(2 + data.size() + 1);
    // The page number goes out high byte first. It counts pages, not bytes, so callers divide the
    // address by the page size beforehand.
    wire[0] = static_cast<uint8_t>(pageNumber >> 8);
    wire[1] = static_cast<uint8_t>(pageNumber);
    std::copy(data.begin(), data.end(), wire.begin() + 2);
    // Only the data is summed; the two page number bytes stay outside the check.
    wire.back() = Sum(data);
    return wire;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Sent where the number of a next page would stand, which ends the page sequence and starts the
// application.
const Bytes ExecCode{0xFF, 0xFF};

// Test names from free text: letters and digits kept, everything else an underscore.
std::string NameOf(const std::string& text)
{
    // GoogleTest accepts only letters, digits and underscores in parameterized test names, and
    // they must be unique within a suite. Two texts that differ only in punctuation would
    // therefore collide here.
    std::string name;
    for (char ch : text)
    {
        // The cast matters: isalnum is undefined for a negative char other than EOF.
        name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
}

// The page size a description gives: its fourth character, 'Q' for 32 bytes to 'U' for 512.
uint32_t PageSizeOf(const char* description)
{
    // For 'S' the shift is 5 + 2, giving 128. The letter is not range-checked, so a description
    // must have four characters and end in 'Q' to 'U'.
    return 1u << (5 + (description[3] - 'Q'));
}

// Holds one engine per test and the flag that it has ended. Tests either play the target by hand,
// with Feed for its answers and Wire or WireExactly for what the engine sent, or let RunAgainst
// pump bytes from a simulated target.
class MegaLoadEngine : public EngineFixture
{
  protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        m_engine = MakeMegaLoadEngine(setup());
        // A fatal failure in SetUp keeps the test body from running, so tests may assume an engine
        // that has begun and is waiting for the prompt.
        ASSERT_EQ(m_engine->Begin(), EngineReport::Continue);
    }

    // Hands the bytes to the engine one by one, as the reader thread does; once it reports how
    // the download ended, the terminal has the line.
    void Feed(const Bytes& bytes)
    {
        for (uint8_t byte : bytes)
        {
            // The flag is only ever set, never cleared, and the loop does not stop at it: bytes
            // after the one that ended the download still reach the engine. A test that cares
            // about the exact ending byte feeds it on its own.
            if (m_engine->HandleByte(byte) != EngineReport::Continue)
            {
                m_ended = true;
            }
        }
    }
    void Feed(const std::string& text) { Feed(BytesOf(text)); }

    // Prompt and description, leaving the engine at the device's confirmation.
    void Describe(const std::string& description)
    {
        // Reading the '<' here also drains the line, so the next bytes a test reads belong to the
        // first page. The comparison shows too that the description characters themselves get no
        // answer. A failed ASSERT returns from this helper only; the calling test carries on.
        Feed(">" + description);
        ASSERT_EQ(Wire(), BytesOf("<"));
        ASSERT_FALSE(m_ended);
    }

    // Takes whatever has been sent up to a quiet spell, which makes it the way to prove that
    // nothing, or nothing more, was sent. WireExactly is for a known length, and callers check the
    // size before they index into the result.
    Bytes Wire() { return m_pty.readUntilQuiet(Quiet, WireTimeout); }
    Bytes WireExactly(size_t count) { return m_pty.readExactly(count, WireTimeout); }

    std::string LogText() { return log(); }

    // Cuts the log after the "Page Size:" line, the last one the description produces, so tests
    // can compare the download's own lines exactly. The result is empty when that line is missing
    // or has no newline yet.
    std::string LogAfterDescription()
    {
        std::string log = LogText();
        size_t pageLine = log.find("Page Size:");
        size_t end = pageLine == std::string::npos ? std::string::npos : log.find('\n', pageLine);
        return end == std::string::npos ? std::string() : log.substr(end + 1);
    }

    // Drives the engine from the pseudo-terminal until it ends, as the reader thread does.
    bool RunAgainst(Millis timeout)
    {
        // One deadline covers the whole exchange rather than each byte, so a target that keeps
        // sending without finishing cannot hold the test for ever.
        auto deadline = Clock::now() + timeout;
        while (!m_ended && Clock::now() < deadline)
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (!WaitReadable(m_pty.slave(), left))
            {
                break;
            }
            uint8_t buf[256];
            // The engine's end is the slave; the simulated target talks on the master. A read that
            // returns nothing or fails skips the inner loop, and the outer one tries again until
            // the deadline.
            ssize_t n = read(m_pty.slave(), buf, sizeof buf);
            for (ssize_t i = 0; i < n && !m_ended; ++i)
            {
                // One byte per call lets the loop condition see m_ended after each. Bytes left in
                // the buffer once the engine has ended are dropped.
                Feed(Bytes{buf[i]});
            }
        }
        return m_ended;
    }

    std::unique_ptr<DownloadEngine> m_engine;
    bool m_ended = false;
};

TEST_F(MegaLoadEngine, WorkedExchangeWithAnATMega16)
{
    // 200 bytes on 128-byte pages make one full page and one of 72 bytes, which the engine has to
    // fill up with 56 bytes of 0xFF.
    Bytes program = Pattern(200, 3);
    TestImage image("a.hex", {{0, program}});
    useImage(image);

    MegaLoadTarget target(m_pty.master(), "BmcS");
    target.prompt();
    ASSERT_TRUE(RunAgainst(Millis(5000)));
    // The engine ends as soon as it has sent the execute code. The target's receipt of it has to
    // be awaited separately before its wire record and flash are compared.
    ASSERT_TRUE(target.waitForExecute(WireTimeout));

    Bytes firstPage(program.begin(), program.begin() + 128);
    Bytes secondPage(program.begin() + 128, program.end());
    secondPage.resize(128, 0xFF);
    // Compared as hex text so that a mismatch prints readably. The whole conversation is covered:
    // one prompt answer, each page once, then the execute code with nothing between.
    EXPECT_EQ(HexString(target.wire()), HexString(Concat({BytesOf("<"), PageOnWire(0, firstPage),
                                                          PageOnWire(1, secondPage), ExecCode})));
    EXPECT_EQ(LogText(), "\nDeviceID: ATMega16\n"
                         "Flash Size:  16k\n"
                         "Boot Size:    1k\n"
                         "Page Size:  128\n"
                         "Writing 0x00000 ... ok\n"
                         "Writing 0x00080 ... ok\n"
                         "Executing...\n");

    // The entire flash is compared, not just the program, so a stray write anywhere beyond the
    // image shows up as a byte other than 0xFF.
    Bytes expectedFlash = program;
    expectedFlash.resize(target.flashSize(), 0xFF);
    EXPECT_EQ(target.flash(0, target.flashSize()), expectedFlash);
    EXPECT_EQ(target.badCheckBytes(), 0u);
    EXPECT_EQ(target.badPageNumbers(), 0u);
    EXPECT_GE(target.firstPageByteTime() - target.confirmTime(), Millis(1));
}

TEST_F(MegaLoadEngine, FirstPageWaitsAMillisecondAfterTheConfirmation)
{
    TestImage image("a.hex", {{0, Pattern(10, 1)}});
    useImage(image);
    Describe("BmcS");

    // Taken before the confirmation is fed, and the second reading after the byte has arrived.
    // Delays in the test can therefore only lengthen the measured time; they could hide a missing
    // wait but never fail a correct one.
    auto confirmed = Clock::now();
    Feed("!");
    Bytes header = WireExactly(1);
    auto firstByte = Clock::now();
    ASSERT_EQ(header, Bytes{0x00});
    EXPECT_GE(firstByte - confirmed, Millis(1));
}

// The four characters give device, flash size, boot size and page size, in that order; the log is
// the exact text they must produce.
struct DescriptionCase
{
    const char* chars;
    const char* log;
};

void PrintTo(const DescriptionCase& c, std::ostream* os)
{
    *os << c.chars;
}

class MegaLoadDescription : public MegaLoadEngine,
                            public ::testing::WithParamInterface<DescriptionCase>
{
};

TEST_P(MegaLoadDescription, IsLoggedAndStored)
{
    const DescriptionCase& c = GetParam();
    Describe(c.chars);
    EXPECT_EQ(LogText(), c.log);
}

// Each character is decoded by itself, with no check that they agree: 'C' names an ATMega64 while
// 'n' gives it 32k. Device letters do not follow size, since 'E' is the ATMega32, and 'a' and 'b'
// both show a boot size of 0k.
INSTANTIATE_TEST_SUITE_P(
    AllCharacters, MegaLoadDescription,
    ::testing::Values(
        DescriptionCase{"AlaQ", "\nDeviceID: ATMega8\nFlash Size:   8k\nBoot Size:    0k\n"
                                "Page Size:   32\n"},
        DescriptionCase{"BmbR", "\nDeviceID: ATMega16\nFlash Size:  16k\nBoot Size:    0k\n"
                                "Page Size:   64\n"},
        DescriptionCase{"CncS", "\nDeviceID: ATMega64\nFlash Size:  32k\nBoot Size:    1k\n"
                                "Page Size:  128\n"},
        DescriptionCase{"DodT", "\nDeviceID: ATMega128\nFlash Size:  64k\nBoot Size:    2k\n"
                                "Page Size:  256\n"},
        DescriptionCase{"EpeU", "\nDeviceID: ATMega32\nFlash Size: 128k\nBoot Size:    4k\n"
                                "Page Size:  512\n"},
        DescriptionCase{"ApfQ", "\nDeviceID: ATMega8\nFlash Size: 128k\nBoot Size:    8k\n"
                                "Page Size:   32\n"}),
    [](const auto& info) { return NameOf(info.param.chars); });

// The address is in bytes and the two number fields are the page number derived from it. With
// 256-byte pages, 0x1F000 / 0x100 is 0x1F0, sent as 0x01 then 0xF0.
struct PageCase
{
    const char* chars;
    uint32_t address;
    Bytes data;
    uint8_t numberHigh;
    uint8_t numberLow;
    uint8_t checkByte;
};

void PrintTo(const PageCase& c, std::ostream* os)
{
    *os << c.chars << " at 0x" << std::hex << c.address;
}

class MegaLoadFirstPage : public MegaLoadEngine, public ::testing::WithParamInterface<PageCase>
{
};

TEST_P(MegaLoadFirstPage, CarriesPageNumberFillAndCheckByte)
{
    const PageCase& c = GetParam();
    TestImage image("a.hex", {{c.address, c.data}});
    useImage(image);
    Describe(c.chars);
    Feed("!");

    uint32_t pageSize = PageSizeOf(c.chars);
    Bytes wire = WireExactly(2 + pageSize + 1);
    ASSERT_EQ(wire.size(), 2 + pageSize + 1);
    EXPECT_EQ(wire[0], c.numberHigh);
    EXPECT_EQ(wire[1], c.numberLow);
    // The image supplies only the first bytes of the page. The rest must arrive as 0xFF and counts
    // in the check byte: 0xAA with 255 fill bytes sums to 0xFEAB, hence 0xAB.
    Bytes page = c.data;
    page.resize(pageSize, 0xFF);
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.end() - 1), page);
    EXPECT_EQ(wire.back(), c.checkByte);

    char writing[40];
    snprintf(writing, sizeof writing, "Writing 0x%05x ... ", c.address);
    // No "ok" yet, because the page has been sent but the target has not answered it.
    EXPECT_EQ(LogAfterDescription(), writing);
}

INSTANTIATE_TEST_SUITE_P(Pages, MegaLoadFirstPage,
                         ::testing::Values(
                             // A page of nothing but fill: 128 x 0xFF sums to 0x80.
                             PageCase{"BmcS", 0x80, Bytes{0xFF}, 0x00, 0x01, 0x80},
                             PageCase{"BmcS", 0x00, Bytes{0x01, 0x02}, 0x00, 0x00, 0x85},
                             PageCase{"EpaU", 0x1FE00, Bytes{0x10, 0x20, 0x30}, 0x00, 0xFF, 0x63},
                             PageCase{"DpdT", 0x1F000, Bytes{0xAA}, 0x01, 0xF0, 0xAB}),
                         [](const auto& info) {
                             return NameOf(info.param.chars) + "_at_" +
                                    std::to_string(info.param.address);
                         });

// Segments go in; the byte addresses of the pages expected on the wire come out, in sending order.
// An empty address list means the execute code follows the confirmation directly.
struct WalkCase
{
    const char* what;
    const char* chars;
    std::vector<ImageRun> segments;
    std::vector<uint32_t> pageAddresses;
};

void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.what;
}

class MegaLoadWalk : public MegaLoadEngine, public ::testing::WithParamInterface<WalkCase>
{
};

TEST_P(MegaLoadWalk, SendsEveryPageOnceThenTheExecuteCode)
{
    const WalkCase& c = GetParam();
    TestImage image("walk.hex", c.segments);
    useImage(image);
    Describe(c.chars);
    Feed("!");

    std::string expectedLog;
    uint32_t pageSize = PageSizeOf(c.chars);
    for (uint32_t address : c.pageAddresses)
    {
        // The next page is sent only after the one before is acknowledged, so each round reads one
        // page and then feeds one '!'. Size and page number are checked here; the page contents
        // are the concern of MegaLoadFirstPage.
        Bytes wire = WireExactly(2 + pageSize + 1);
        ASSERT_EQ(wire.size(), 2 + pageSize + 1) << std::hex << address;
        uint32_t pageNumber = address / pageSize;
        EXPECT_EQ(wire[0], pageNumber >> 8);
        EXPECT_EQ(wire[1], pageNumber & 0xFF);
        char line[40];
        snprintf(line, sizeof line, "Writing 0x%05x ... ok\n", address);
        expectedLog += line;
        ASSERT_FALSE(m_ended);
        Feed("!");
    }
    // An exact match, so an extra page after the last expected one fails here as well.
    EXPECT_EQ(Wire(), ExecCode);
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(LogAfterDescription(), expectedLog + "Executing...\n");
}

// In the first case 1024 bytes fill pages 0 and 1, and the segment at 0x800 is page 4; pages 2 and
// 3 are skipped, not sent as fill. In the last case 0x90 rounds down to the page at 0x80.
INSTANTIATE_TEST_SUITE_P(
    Images, MegaLoadWalk,
    ::testing::Values(
        WalkCase{"two 512-byte pages to a segment, then a segment further up",
                 "EpaU",
                 {{0x0000, Pattern(1024, 1)}, {0x0800, Pattern(10, 2)}},
                 {0x00000, 0x00200, 0x00800}},
        WalkCase{"a segment without bytes writes no page of fill over the one before",
                 "BmcS",
                 {{0x0000, Pattern(256, 3)}, {0x0080, Bytes()}},
                 {0x00000, 0x00080}},
        WalkCase{"an image of empty segments writes nothing", "BmcS", {{0x0000, Bytes()}}, {}},
        // Segments that start inside a page go out as whole pages, erased around them.
        WalkCase{"a segment starting inside a page", "BmcS", {{0x0010, Pattern(20, 1)}}, {0x0000}},
        WalkCase{"a later segment starting inside a page",
                 "BmcS",
                 {{0x0000, Pattern(128, 1)}, {0x0090, Pattern(4, 1)}},
                 {0x00000, 0x00080}}),
    [](const auto& info) { return NameOf(info.param.what); });

TEST_F(MegaLoadEngine, RetryLimitCountsTheWholeDownload)
{
    TestImage image("a.hex", {{0, Pattern(300, 5)}});
    useImage(image);
    Describe("BmcS");
    Feed("!");
    // 131 bytes is one page on the wire: two for the number, 128 of data and the check byte.
    Bytes firstPage = WireExactly(131);
    ASSERT_EQ(firstPage.size(), 131u);

    // Each '@' makes the engine send the identical page again, up to three times.
    for (int refusal = 1; refusal <= 3; ++refusal)
    {
        Feed("@");
        ASSERT_FALSE(m_ended) << refusal;
        EXPECT_EQ(WireExactly(131), firstPage) << refusal;
    }
    Feed("!");
    Bytes secondPage = WireExactly(131);
    ASSERT_EQ(secondPage.size(), 131u);
    EXPECT_EQ(secondPage[1], 0x01);

    // An acknowledged page does not reset the count. This is the first refusal of the second page
    // but the fourth of the download, so it ends the engine and nothing is resent.
    Feed("@");
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(Wire(), Bytes());

    const std::string retry = "ERROR: *** Error *** - Retrying\n";
    const std::string writeFirst = "Writing 0x00000 ... ";
    // The refusal that ends the download logs the same "Retrying" line as the others, but no
    // "Writing" line follows it.
    EXPECT_EQ(LogAfterDescription(), writeFirst + retry + writeFirst + retry + writeFirst + retry +
                                         writeFirst + "ok\nWriting 0x00080 ... " + retry);
}

// The valid characters in "before" bring the engine to the state under test, "bad" is the byte it
// must refuse there, and "label" is what the error line says it was waiting for.
struct DescriptionFault
{
    const char* before;
    uint8_t bad;
    const char* label;
};

// The byte is converted to int because a uint8_t would be streamed as a character.
void PrintTo(const DescriptionFault& c, std::ostream* os)
{
    *os << c.label << " 0x" << std::hex << int(c.bad);
}

class MegaLoadDescriptionFault : public MegaLoadEngine,
                                 public ::testing::WithParamInterface<DescriptionFault>
{
};

TEST_P(MegaLoadDescriptionFault, EndsTheEngineWithoutSendingMore)
{
    const DescriptionFault& c = GetParam();
    TestImage image("a.hex", {{0, Pattern(10, 1)}});
    useImage(image);
    Feed(std::string(">") + c.before);
    ASSERT_EQ(Wire(), BytesOf("<"));
    ASSERT_FALSE(m_ended);

    Feed(Bytes{c.bad});
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(Wire(), Bytes());
    char line[100];
    snprintf(line, sizeof line,
             "ERROR: Unrecognized character received: 0x%02x while waiting for %s\n", c.bad,
             c.label);
    std::string log = LogText();
    // Guards the subtraction below: with a log shorter than the line it would wrap round and
    // substr would throw. Only the tail is compared, since the lines before it differ with the
    // state reached.
    ASSERT_GE(log.size(), strlen(line));
    EXPECT_EQ(log.substr(log.size() - strlen(line)), line);
}

// Several bytes sit just outside the accepted range: 'F' after device 'E', 'q' after 'p', 'g'
// after 'f', 'P' before 'Q'. The '>' case shows that a prompt is answered only until the device
// character has come; after that it is an error.
INSTANTIATE_TEST_SUITE_P(EachState, MegaLoadDescriptionFault,
                         ::testing::Values(DescriptionFault{"", 'Z', "DeviceId"},
                                           DescriptionFault{"", 'F', "DeviceId"},
                                           DescriptionFault{"B", 'q', "FlashSize"},
                                           DescriptionFault{"B", '>', "FlashSize"},
                                           DescriptionFault{"Bm", 'g', "BootSize"},
                                           DescriptionFault{"Bmc", 0xE5, "PageSize"},
                                           DescriptionFault{"Bmc", 'P', "PageSize"},
                                           DescriptionFault{"BmcS", '?', "Ack"}),
                         [](const auto& info) {
                             return NameOf(info.param.label) + "_" + std::to_string(info.param.bad);
                         });

// Prompts may pile up before the engine answers, so repeats must leave it waiting for the device.
// The 'B' that follows is still taken as one.
TEST_F(MegaLoadEngine, RepeatedPromptIsAnsweredEachTimeBeforeTheDevice)
{
    Feed(">>>");
    EXPECT_EQ(Wire(), BytesOf("<<<"));
    EXPECT_FALSE(m_ended);
    Feed("B");
    EXPECT_EQ(LogText(), "\nDeviceID: ATMega16\n");
    EXPECT_FALSE(m_ended);
}

class MegaLoadPageAnswer : public MegaLoadEngine, public ::testing::WithParamInterface<uint8_t>
{
};

TEST_P(MegaLoadPageAnswer, OtherThanAckOrNakEndsWithoutExecuting)
{
    TestImage image("a.hex", {{0, Pattern(300, 1)}});
    useImage(image);
    Describe("BmcS");
    Feed("!");
    // Reads the first page off the line, so that the empty Wire() below speaks only of what
    // follows the bad answer. With 300 bytes two more pages are outstanding, and neither they nor
    // the execute code may be sent.
    ASSERT_EQ(WireExactly(131).size(), 131u);

    Feed(Bytes{GetParam()});
    EXPECT_TRUE(m_ended);
    EXPECT_EQ(Wire(), Bytes());
    char expected[120];
    snprintf(expected, sizeof expected,
             "Writing 0x00000 ... ERROR: Unexpected character received: 0x%02x while waiting "
             "for Ack/Nak\n",
             GetParam());
    EXPECT_EQ(LogAfterDescription(), expected);
}

// The values become uint8_t parameters, so the names carry them in decimal: answer_120, answer_255
// and answer_0.
INSTANTIATE_TEST_SUITE_P(Answers, MegaLoadPageAnswer, ::testing::Values('x', 0xff, 0x00),
                         [](const auto& info) { return "answer_" + std::to_string(info.param); });

// "named" tells whether the engine is given the image at all, which separates having no file from
// having a file without bytes.
struct NothingToWriteCase
{
    const char* what;
    const char* chars;
    bool named;
    std::vector<ImageRun> segments;
    // The error line before "Executing...": its start and a text it must hold; none when empty.
    const char* errorStart;
    const char* errorMentions;
};

void PrintTo(const NothingToWriteCase& c, std::ostream* os)
{
    *os << c.what;
}

class MegaLoadNothingToWrite : public MegaLoadEngine,
                               public ::testing::WithParamInterface<NothingToWriteCase>
{
};

TEST_P(MegaLoadNothingToWrite, ExecutesAtOnce)
{
    const NothingToWriteCase& c = GetParam();
    TestImage image("prog.hex", c.segments);
    if (c.named)
    {
        useImage(image);
    }
    Describe(c.chars);
    Feed("!");
    // With no page to write, the confirmation alone brings out the execute code, even when the
    // image was refused as too big.
    EXPECT_EQ(Wire(), ExecCode);
    EXPECT_TRUE(m_ended);

    std::string log = LogAfterDescription();
    const std::string executing = "Executing...\n";
    ASSERT_GE(log.size(), executing.size());
    EXPECT_EQ(log.substr(log.size() - executing.size()), executing);
    std::string error = log.substr(0, log.size() - executing.size());
    if (strlen(c.errorStart) == 0)
    {
        EXPECT_EQ(error, "");
        return;
    }
    // rfind with position 0 is a starts-with test. The newline check further down then makes sure
    // there is one error line and no more.
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
}

// The boot section starts at 16k - 1k = 0x3C00. 0x81 bytes from 0x3B80 end at 0x3C01, one too
// many, and the whole image is refused rather than cut short.
INSTANTIATE_TEST_SUITE_P(
    Images, MegaLoadNothingToWrite,
    ::testing::Values(NothingToWriteCase{"no file", "BmcS", false, {}, "", ""},
                      NothingToWriteCase{"an empty image", "BmcS", true, {}, "", ""},
                      NothingToWriteCase{"one byte into the boot section",
                                         "BmcS",
                                         true,
                                         {{0x3B80, Pattern(0x81, 1)}},
                                         "ERROR: File 'prog.hex' is too big to fit\n",
                                         ""}),
    [](const auto& info) { return NameOf(info.param.what); });

// The counterpart of the refused image: 0x3B80 + 0x80 is exactly 0x3C00, the first boot address,
// so the end is exclusive. The page number is 0x3B80 / 0x80 = 0x77.
TEST_F(MegaLoadEngine, ImageEndingAtTheBootSectionIsWritten)
{
    TestImage image("a.hex", {{0x3B80, Pattern(0x80, 1)}});
    useImage(image);
    Describe("BmcS");
    Feed("!");
    Bytes wire = WireExactly(131);
    ASSERT_EQ(wire.size(), 131u);
    EXPECT_EQ(wire[0], 0x00);
    EXPECT_EQ(wire[1], 0x77);
}

} // namespace
