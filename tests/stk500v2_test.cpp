// The STK500v2 engine in-process, driven as the reader thread drives it (the target's bytes one
// at a time, its timer when it runs out) against a scripted bootloader over a real
// pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "DownloadImage.h"
#include "Engine.h"
#include "EngineFixture.h"
#include "Options.h"
#include "ReadFile.h"
#include "Log.h"
#include "StateSTK500v2.h"
#include "Stk500v2Target.h"
#include "TempDir.h"
#include "TestImage.h"
#include "ProgramFiles.h"
#include "TextSearch.h"
#include "stk500v2-command.h"

namespace
{

using Clock = std::chrono::steady_clock;
using Fault = Stk500v2Target::Fault;

const Millis kTimeout(10000);

const Bytes kATMega1280 = {0x1E, 0x97, 0x03};
const Bytes kATMega328P = {0x1E, 0x95, 0x0F};

std::vector<Bytes> BodiesWithCommand(Stk500v2Target& target, uint8_t code)
{
    std::vector<Bytes> bodies;
    for (const auto& message : target.messages())
    {
        if (message.body[0] == code)
        {
            bodies.push_back(message.body);
        }
    }
    return bodies;
}

std::vector<uint8_t> Commands(Stk500v2Target& target)
{
    std::vector<uint8_t> codes;
    for (const auto& message : target.messages())
    {
        codes.push_back(message.body[0]);
    }
    return codes;
}

// The load addresses as sent, in order.
std::vector<uint32_t> LoadAddresses(Stk500v2Target& target)
{
    std::vector<uint32_t> words;
    for (const Bytes& body : BodiesWithCommand(target, CMD_LOAD_ADDRESS))
    {
        words.push_back(uint32_t(body[1]) << 24 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 8 |
                        body[4]);
    }
    return words;
}

// Proving that the host sends nothing more needs a bounded wait for what must not come.
bool NothingMoreArrives(Stk500v2Target& target)
{
    return !target.waitForWireBytes(target.wire().size() + 1, Millis(150));
}

// What the old bootloaders must never see while the host synchronises, and what would make one
// that woke up in the middle of a message lose the next: three '!' in a row, or a message start
// inside a message. The sign-ons are the messages up to the first that is not one.
void ExpectSignOnsSafe(Stk500v2Target& target)
{
    Bytes wire = target.wire();
    size_t end = 0;
    while (end + 7 <= wire.size() && wire[end + 5] == CMD_SIGN_ON)
    {
        for (size_t i = end + 1; i < end + 7; ++i)
        {
            EXPECT_NE(wire[i], MESSAGE_START) << "at " << i;
        }
        end += 7;
    }
    ASSERT_GT(end, 0u);
    // Nothing between the sign-ons and what follows them: the walk saw every byte sent.
    if (end < wire.size())
    {
        EXPECT_EQ(wire[end], MESSAGE_START) << "at " << end;
    }
    std::string sent(wire.begin(), wire.begin() + end);
    EXPECT_FALSE(Contains(sent, "!!!"));
}

class Stk500v2Engine : public EngineFixture
{
  protected:
    struct Run
    {
        EngineReport report = EngineReport::Continue;
        Millis took{0};
    };

    // The reader loop's work: Begin, then every byte to HandleByte and the timer's expiry to
    // HandleTimer, until the engine reports a result, `until` holds, or the deadline passes.
    Run run(DownloadEngine& engine, const std::function<bool()>& until = nullptr)
    {
        Run result;
        auto start = Clock::now();
        auto deadline = start + kTimeout;
        result.report = engine.Begin();
        while (result.report == EngineReport::Continue && !(until && until()))
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left.count() <= 0)
            {
                ADD_FAILURE() << "the engine did not get where the test waited for";
                break;
            }
            int64_t timer = engine.TimerLeftMs();
            Millis wait = timer >= 0 && Millis(timer) < left ? Millis(timer) : left;
            if (until)
            {
                wait = std::min(wait, Millis(20));
            }
            if (WaitReadable(m_pty.slave(), wait))
            {
                uint8_t block[256];
                ssize_t n = read(m_pty.slave(), block, sizeof block);
                for (ssize_t i = 0; i < n && result.report == EngineReport::Continue; ++i)
                {
                    result.report = engine.HandleByte(block[i]);
                }
            }
            if (result.report == EngineReport::Continue && engine.TimerLeftMs() == 0)
            {
                result.report = engine.HandleTimer();
            }
        }
        result.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        return result;
    }

    // A window short enough for a test and long enough for a few sign-ons.
    EngineSetup Window(uint32_t ms, bool reportSilence = true) { return window(ms, reportSilence); }
};

TEST_F(Stk500v2Engine, WholeDownloadWritesVerifiesAndStarts)
{
    Bytes program = Pattern(600, 0x21);
    TestImage image;
    image.run(0, program);
    useImage(image);
    Stk500v2Target target(m_pty.master());
    auto engine = MakeStk500v2Engine(setup(true));
    EXPECT_EQ(engine->Phase(), EnginePhase::Ended);

    Run result = run(*engine);

    EXPECT_EQ(result.report, EngineReport::Succeeded);
    EXPECT_EQ(log(), "Bootloader detected\n"
                     "Found: ATMega2560\n"
                     "\nProgramming - ###"
                     "\n  Verifying - ###"
                     "\n\n"
                     "Starting...\n\n");
    EXPECT_EQ(target.flash(0, 600), program);
    // The last page is written whole, what the chip held after the file's bytes (erased here).
    EXPECT_EQ(target.flash(600, 168), Bytes(168, 0xFF));
    EXPECT_EQ(engine->Phase(), EnginePhase::Ended);
    EXPECT_EQ(engine->Counts().confirmed, 600u);
    EXPECT_TRUE(engine->BootloaderAnswered());
    EXPECT_EQ(target.droppedMessages(), 0u);

    // Sign-on and its confirmation, the signature byte by byte, programming mode, the pages
    // written from one load address (the bootloader moves its address on by itself) but for the
    // last one, which the file gives only in part: it is read first, where the bootloader's
    // address stands, to keep the chip's bytes in its hole, and written from its own load
    // address. Then all are read back from one load address, and out.
    const uint8_t load = CMD_LOAD_ADDRESS, write = CMD_PROGRAM_FLASH_ISP, read = CMD_READ_FLASH_ISP,
                  sig = CMD_READ_SIGNATURE_ISP;
    EXPECT_EQ(Commands(target),
              (std::vector<uint8_t>{CMD_SIGN_ON, CMD_SIGN_ON, sig, sig, sig, CMD_ENTER_PROGMODE_ISP,
                                    load, write, write, read, load, write, load, read, read, read,
                                    CMD_LEAVE_PROGMODE_ISP}));
    auto messages = target.messages();
    for (size_t i = 1; i < messages.size(); ++i)
    {
        EXPECT_EQ(messages[i].seq, uint8_t(messages[i - 1].seq + 1)) << i;
    }
    auto bodies = BodiesWithCommand(target, sig);
    for (uint8_t index = 0; index < 3; ++index)
    {
        EXPECT_EQ(HexString(bodies[index]), HexString({sig, 0x04, 0x30, 0x00, index, 0x00}));
    }
    // avrdude's values for the ATmega2560.
    EXPECT_EQ(HexString(BodiesWithCommand(target, CMD_ENTER_PROGMODE_ISP)[0]),
              "10 C8 64 19 20 00 53 03 AC 53 00 00");
    Bytes pageWrite = BodiesWithCommand(target, write)[1];
    ASSERT_EQ(pageWrite.size(), 266u);
    EXPECT_EQ(HexString(Bytes(pageWrite.begin(), pageWrite.begin() + 10)),
              "13 01 00 C1 0A 40 4C 20 00 00");
    EXPECT_EQ(HexString(BodiesWithCommand(target, read)[0]), "14 01 00 20");
    EXPECT_EQ(HexString(BodiesWithCommand(target, CMD_LEAVE_PROGMODE_ISP)[0]), "11 01 01");
    EXPECT_EQ(LoadAddresses(target), (std::vector<uint32_t>{0x80000000, 0x80000100, 0x80000000}));
    ExpectSignOnsSafe(target);
}

struct ReachCase
{
    const char* label;
    Bytes signature;
    uint32_t flashSize;
    std::vector<uint32_t> runs; // a 512-byte run at each address
    uint32_t word;              // the load address of each pass
};

void PrintTo(const ReachCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500v2Reach : public Stk500v2Engine, public ::testing::WithParamInterface<ReachCase>
{
};

// Above 128 KiB the word address needs its third byte, and avrdude's bit 31 marks it; a chip of
// 128 KiB gets neither. The bootloader erases page after page from the bottom as it writes, so
// every page from 0 up goes out, the gaps between the runs as erased pages: each run lands at
// its address and the flash between them is erased.
TEST_P(Stk500v2Reach, EveryPageLandsAtItsAddress)
{
    const ReachCase& c = GetParam();
    TestImage image;
    std::vector<Bytes> contents;
    for (size_t i = 0; i < c.runs.size(); ++i)
    {
        contents.push_back(Pattern(512, static_cast<uint8_t>(0x40 + i)));
        image.run(c.runs[i], contents.back());
    }
    useImage(image);
    Stk500v2Target target(m_pty.master(), c.signature, c.flashSize);
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    Bytes expected(c.runs.back() + 512, 0xFF);
    for (size_t i = 0; i < c.runs.size(); ++i)
    {
        std::copy(contents[i].begin(), contents[i].end(), expected.begin() + c.runs[i]);
    }
    EXPECT_EQ(target.flash(0, expected.size()), expected);
    EXPECT_EQ(LoadAddresses(target), (std::vector<uint32_t>{c.word, c.word}));
    EXPECT_EQ(target.writesOutsideFlash(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Flash, Stk500v2Reach,
    ::testing::Values(
        // The first page, two across the 128 KiB line, and the last two below the bootloader.
        ReachCase{"ATMega2560",
                  Stk500v2Target::kATMega2560,
                  256 * 1024,
                  {0x00000, 0x1FF00, 0x3DE00},
                  0x80000000},
        ReachCase{"ATMega1280", kATMega1280, 128 * 1024, {0x00000, 0x1DE00}, 0x00000000}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return info.param.label; });

// A chip of the STK500 engine's table behind a version 2 bootloader, with pages smaller than a
// read block, over a flash that is not erased: the read-back covers several pages at a time,
// the pages between the segments go out erased, and the holes of the pages the file gives in
// part keep the chip's bytes.
TEST_F(Stk500v2Engine, SmallPagesAreReadBackSeveralAtATime)
{
    Bytes first = Pattern(300, 0x11), second = Pattern(100, 0x77);
    TestImage image;
    image.run(0x000, first).run(0x400, second);
    useImage(image);
    Stk500v2Target target(m_pty.master(), kATMega328P, 32 * 1024, 0x5A);
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    EXPECT_TRUE(Contains(log(), "Found: ATMega328P\n"
                                "\nProgramming - #########"
                                "\n  Verifying - #########\n\n"))
        << log();
    EXPECT_EQ(target.flash(0x000, 300), first);
    EXPECT_EQ(target.flash(300, 384 - 300), Bytes(384 - 300, 0x5A));
    EXPECT_EQ(target.flash(384, 0x400 - 384), Bytes(0x400 - 384, 0xFF));
    EXPECT_EQ(target.flash(0x400, 100), second);
    EXPECT_EQ(target.flash(0x400 + 100, 28), Bytes(28, 0x5A));
    std::vector<size_t> reads;
    for (const Bytes& body : BodiesWithCommand(target, CMD_READ_FLASH_ISP))
    {
        reads.push_back(size_t(body[1]) << 8 | body[2]);
    }
    // The two partial pages read first, then the verify.
    EXPECT_EQ(reads, (std::vector<size_t>{128, 128, 256, 256, 256, 256, 128}));
    for (const Bytes& body : BodiesWithCommand(target, CMD_PROGRAM_FLASH_ISP))
    {
        EXPECT_EQ(body.size(), 10u + 128u);
    }
    // Word addresses: the writes from 0, the partial pages' own, the verify from 0.
    EXPECT_EQ(LoadAddresses(target), (std::vector<uint32_t>{0, 0x80, 0x200, 0}));
}

struct FaultCase
{
    const char* label;
    std::function<void(Stk500v2Target&)> misbehave;
    size_t messagesSent;
    const char* error;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500v2Faults : public Stk500v2Engine, public ::testing::WithParamInterface<FaultCase>
{
};

// Two pages: messages 1 and 2 sign on, 3 to 5 read the signature, 6 enters programming mode,
// 7 loads the address, 8 and 9 write, 10 loads the address again, 11 and 12 read back, 13 leaves.
TEST_P(Stk500v2Faults, AFaultyAnswerFailsTheDownload)
{
    const FaultCase& c = GetParam();
    TestImage image;
    image.run(0, Pattern(512, 0x33));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    c.misbehave(target);
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Failed);

    EXPECT_TRUE(Contains(log(), c.error)) << log();
    EXPECT_EQ(Occurrences(log(), "ERROR:"), 1u) << log();
    EXPECT_FALSE(Contains(log(), "Starting..."));
    EXPECT_EQ(engine->Phase(), EnginePhase::Ended);
    EXPECT_EQ(engine->Counts().confirmed, 0u);
    EXPECT_TRUE(NothingMoreArrives(target));
    EXPECT_EQ(target.messageCount(), c.messagesSent);
}

FaultCase AnswerFault(const char* label, size_t at, Fault fault, const char* error)
{
    return FaultCase{label, [=](Stk500v2Target& t) { t.corruptAnswerAt(at, fault); }, at, error};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Stk500v2Faults,
    ::testing::Values(
        AnswerFault("Checksum", 8, Fault::Checksum,
                    "ERROR: STK500v2: answer to CMD_PROGRAM_FLASH_ISP has checksum 0x"),
        AnswerFault("Sequence", 3, Fault::Sequence,
                    "ERROR: STK500v2: answer to CMD_READ_SIGNATURE_ISP has sequence number 0x43, "
                    "expected 0x03\n"),
        AnswerFault("Token", 6, Fault::Token,
                    "ERROR: STK500v2: answer to CMD_ENTER_PROGMODE_ISP has token 0x0f, expected "
                    "0x0e\n"),
        AnswerFault("Command", 7, Fault::Command,
                    "ERROR: STK500v2: answer to CMD_LOAD_ADDRESS is the answer to command 0x86\n"),
        AnswerFault("Status", 12, Fault::Status,
                    "ERROR: STK500v2: answer to CMD_READ_FLASH_ISP has status 0xc0 "
                    "(STATUS_CMD_FAILED), expected STATUS_CMD_OK\n"),
        AnswerFault("HostileLength", 12, Fault::Length,
                    "ERROR: STK500v2: answer to CMD_READ_FLASH_ISP has a body of 65535 bytes"),
        AnswerFault("Start", 13, Fault::Start,
                    "ERROR: STK500v2: answer to CMD_LEAVE_PROGMODE_ISP starts with 0x00, "
                    "expected 0x1b\n"),
        FaultCase{"VerifyMismatch", [](Stk500v2Target& t) { t.corruptReadBackAt(0x105); }, 12,
                  "\n  Verifying - ##ERROR: Verify failed at 0x0100\n"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

struct RefusalCase
{
    const char* label;
    Bytes signature;
    std::vector<std::pair<uint32_t, size_t>> runs; // address, length
    const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500v2Refusals : public Stk500v2Engine, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Stk500v2Refusals, NothingIsWrittenForAChipOrImageThatDoesNotSuit)
{
    const RefusalCase& c = GetParam();
    TestImage image;
    for (const auto& r : c.runs)
    {
        image.run(r.first, Pattern(r.second, 0x42));
    }
    useImage(image);
    Stk500v2Target target(m_pty.master(), c.signature);
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Failed);

    EXPECT_TRUE(Contains(log(), c.error)) << log();
    EXPECT_EQ(Occurrences(log(), "ERROR:"), 1u) << log();
    EXPECT_FALSE(Contains(log(), "Programming"));
    EXPECT_TRUE(engine->BootloaderAnswered());
    // Sign-on twice and the signature; programming mode is never entered.
    EXPECT_TRUE(NothingMoreArrives(target));
    EXPECT_EQ(target.messageCount(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Stk500v2Refusals,
    ::testing::Values(
        RefusalCase{"UnknownSignature",
                    {0x1E, 0x99, 0x99},
                    {{0, 256}},
                    "Bootloader detected\nERROR: Unknown device signature: 1e 99 99\n"},
        RefusalCase{"PastTheFlash",
                    kATMega1280,
                    {{0x1FF00, 512}},
                    "Found: ATMega1280\nERROR: File 'test.hex' does not fit in the 131072 bytes "
                    "of flash of the ATMega1280\n"},
        // One byte into the 8 KiB boot section.
        RefusalCase{"IntoTheBootloader",
                    Stk500v2Target::kATMega2560,
                    {{0x3DF00, 257}},
                    "ERROR: File 'test.hex' has data at 0x3e000, inside the top 8192 bytes of the "
                    "ATMega2560's flash, which its bootloader (the Mega's STK500v2 bootloader) "
                    "keeps for itself: nothing was written\n"},
        RefusalCase{"NoData",
                    Stk500v2Target::kATMega2560,
                    {{0, 0}},
                    "ERROR: File 'test.hex' holds no data to download\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

struct SilenceCase
{
    const char* label;
    bool reportSilence;
    const char* logged;
};

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.label;
}

class Stk500v2Silence : public Stk500v2Engine, public ::testing::WithParamInterface<SilenceCase>
{
};

// Nothing answers: the engine signs on again and again for the window, then gives up with one
// line, or with none when its caller reports silence itself.
TEST_P(Stk500v2Silence, TheWindowRunsOut)
{
    const SilenceCase& c = GetParam();
    TestImage image;
    image.run(0, Pattern(256, 0x01));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    target.setSilentFrom(1);
    auto engine = MakeStk500v2Engine(Window(1500, c.reportSilence));

    bool askedWhileAsking = false;
    Run result = run(*engine,
                     [&]
                     {
                         askedWhileAsking |=
                             target.messageCount() > 0 && engine->Phase() == EnginePhase::Asking;
                         return false;
                     });

    EXPECT_EQ(result.report, EngineReport::Failed);
    // The window ends when it says (the clocks of the test and of the engine are read a moment
    // apart).
    EXPECT_GE(result.took.count(), 1490);
    EXPECT_LT(result.took.count(), 1500 + 500);
    EXPECT_EQ(log(), c.logged);
    EXPECT_TRUE(askedWhileAsking);
    EXPECT_FALSE(engine->BootloaderAnswered());
    EXPECT_EQ(engine->Phase(), EnginePhase::Ended);
    std::vector<uint8_t> commands = Commands(target);
    EXPECT_GE(commands.size(), 2u);
    EXPECT_EQ(commands, std::vector<uint8_t>(commands.size(), CMD_SIGN_ON));
    EXPECT_EQ(target.droppedMessages(), 0u);
    ExpectSignOnsSafe(target);
}

INSTANTIATE_TEST_SUITE_P(
    Window, Stk500v2Silence,
    ::testing::Values(
        SilenceCase{"Reported", true,
                    "ERROR: No bootloader answered the STK500v2 sign-on within 1.5 s. Check the "
                    "port and the rate, and whether the board resets by itself when the port "
                    "opens; if it does not, press its reset button once tarvik waits\n"},
        SilenceCase{"LeftToTheCaller", false, ""}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return info.param.label; });

// One answer and then silence is no bootloader to download into: the engine signs on again
// until the window runs out and never goes on to the download.
TEST_F(Stk500v2Engine, AnAnswerThatIsNotConfirmedIsNotEnough)
{
    TestImage image;
    image.run(0, Pattern(256, 0x01));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    target.setSilentFrom(2);
    auto engine = MakeStk500v2Engine(Window(1500));

    Run result = run(*engine);

    EXPECT_EQ(result.report, EngineReport::Failed);
    EXPECT_FALSE(Contains(log(), "Bootloader detected")) << log();
    EXPECT_TRUE(Contains(log(), "ERROR: The bootloader answered the STK500v2 sign-on once, then "
                                "not again within 1.5 s."))
        << log();
    EXPECT_FALSE(engine->BootloaderAnswered());
    std::vector<uint8_t> commands = Commands(target);
    EXPECT_GE(commands.size(), 3u);
    EXPECT_EQ(commands, std::vector<uint8_t>(commands.size(), CMD_SIGN_ON));
    ExpectSignOnsSafe(target);
}

// Through a slow adapter the round trip is 80 ms, and the confirming answer comes a second
// time 20 ms after the first: the engine waits for the line to fall quiet and confirms again,
// so that no answer is taken for that of a later command.
TEST_F(Stk500v2Engine, ALateAnswerIsWaitedOutOnASlowLine)
{
    Bytes program = Pattern(512, 0x5C);
    TestImage image;
    image.run(0, program);
    useImage(image);
    Stk500v2Target target(m_pty.master());
    target.setLatency(Millis(40));
    target.repeatAnswerAt(2, Millis(20));
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    EXPECT_EQ(target.flash(0, 512), program);
    EXPECT_EQ(Occurrences(log(), "Bootloader detected\n"), 1u) << log();
    std::vector<uint8_t> commands = Commands(target);
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(
        std::vector<uint8_t>(commands.begin(), commands.begin() + 4),
        (std::vector<uint8_t>{CMD_SIGN_ON, CMD_SIGN_ON, CMD_SIGN_ON, CMD_READ_SIGNATURE_ISP}));
}

// Before the bootloader answers, the line carries the application's output, escape sequences
// and all: it is shown, and a message start inside it is no answer.
TEST_F(Stk500v2Engine, ApplicationOutputBeforeTheAnswerIsTerminalText)
{
    TestImage image;
    image.run(0, Pattern(256, 0x01));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    const std::string output = "app \x1b[0m \x1b\x01 done\n";
    target.send(BytesOf(output));
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    EXPECT_EQ(log().substr(0, Green(output).size() + 20), Green(output) + "Bootloader detected\n");
}

// While the download runs the engine says what it waits for, for the run's stall message.
TEST_F(Stk500v2Engine, AwaitingNamesTheCommandOut)
{
    TestImage image;
    image.run(0, Pattern(256, 0x01));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    target.setSilentFrom(8);
    auto engine = MakeStk500v2Engine(setup(true));
    EXPECT_TRUE(engine->TimesItsOwnWait());

    Run result = run(*engine, [&] { return target.messageCount() >= 8; });

    EXPECT_EQ(result.report, EngineReport::Continue);
    EXPECT_EQ(engine->Phase(), EnginePhase::Running);
    EXPECT_STREQ(engine->Awaiting(), "the answer to CMD_PROGRAM_FLASH_ISP");
    EXPECT_EQ(engine->TimerLeftMs(), -1);
}

// Under --watch the same engine downloads again: nothing of the first download carries over.
TEST_F(Stk500v2Engine, ASecondDownloadStartsAfresh)
{
    Bytes firstProgram = Pattern(300, 0x01), secondProgram = Pattern(700, 0x02);
    TestImage first;
    first.run(0, firstProgram);
    useImage(first);
    Stk500v2Target target(m_pty.master());
    auto engine = MakeStk500v2Engine(setup(true));
    ASSERT_EQ(run(*engine).report, EngineReport::Succeeded) << log();
    size_t firstMessages = target.messageCount();

    TestImage second;
    second.run(0, secondProgram);
    useImage(second);
    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    EXPECT_EQ(target.flash(0, 700), secondProgram);
    EXPECT_EQ(engine->Counts().confirmed, 700u);
    EXPECT_EQ(Occurrences(log(), "Bootloader detected\n"), 2u);
    EXPECT_EQ(target.messages()[firstMessages].seq, 1u);
    EXPECT_EQ(target.droppedMessages(), 0u);
}

// --read on the Mega: the whole 256 KiB reach, below the bootloader or with it, is saved and
// nothing is written.
TEST_F(Stk500v2Engine, ReadSavesTheFlashUpToTheChosenEnd)
{
    struct ReadCase
    {
        bool all;
        uint32_t bytes;
    };
    for (const ReadCase& c : {ReadCase{false, 256 * 1024 - 8192}, ReadCase{true, 256 * 1024}})
    {
        SCOPED_TRACE(c.all ? "--read-all" : "--read");
        TempDir dir;
        std::string backup = dir.at("flash.hex");
        m_options.readPath = backup.c_str();
        m_options.readAll = c.all;
        Stk500v2Target target(m_pty.master(), Stk500v2Target::kATMega2560, 256 * 1024, 0x5A);
        auto engine = MakeStk500v2Engine(setup(true));

        EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

        EXPECT_TRUE(BodiesWithCommand(target, CMD_PROGRAM_FLASH_ISP).empty());
        FileInfo* saved = ReadFile(backup.c_str());
        ASSERT_NE(saved, nullptr) << log();
        EXPECT_EQ(ImageDataBytes(saved), c.bytes);
        size_t wrongBytes = 0;
        for (const FileSegment* segment = saved->head; segment; segment = segment->next)
        {
            wrongBytes += segment->lenThisSegment -
                          std::count(segment->data, segment->data + segment->lenThisSegment, 0x5A);
        }
        EXPECT_EQ(wrongBytes, 0u);
        FreeFile(saved);
    }
}

TEST_F(Stk500v2Engine, WithoutADownloadFileTheLineIsTheTerminals)
{
    auto engine = MakeStk500v2Engine(setup(true));
    EXPECT_EQ(engine->Begin(), EngineReport::Terminal);
    EXPECT_EQ(engine->Phase(), EnginePhase::Ended);
    EXPECT_TRUE(m_pty.readUntilQuiet(Millis(300), Millis(500)).empty());
}

TEST_F(Stk500v2Engine, DebugTracesEachCommand)
{
    TestImage image;
    image.run(0x20000, Pattern(256, 0x01));
    useImage(image);
    Stk500v2Target target(m_pty.master());
    gDebug = 1;
    auto engine = MakeStk500v2Engine(setup(true));

    EXPECT_EQ(run(*engine).report, EngineReport::Succeeded) << log();

    std::string text = log();
    for (const char* piece : {
             "SignOn: sequence 1\nSend: 0000: 1B 01 00 01 0E ",
             "ReadSignature: 2\n",
             "EnterProgrammingMode\n",
             "LoadAddress: 0x80000000\n",
             "#ProgramFlash: 256 bytes\nSend: 0000: 1B 08 01 0A 0E ",
             "#ReadFlash: 256 bytes\n",
             "LeaveProgrammingMode\n",
         })
    {
        EXPECT_TRUE(Contains(text, piece)) << "missing: " << piece << "\nin:\n" << text;
    }
}

} // namespace
