// The built program downloading an Intel HEX file into the scripted MegaLoad target.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MegaLoadTarget.h"
#include "ProgramFiles.h"
#include "Pty.h"
#include "TarvikProcess.h"

namespace
{

const Millis Wait(5000);

// The step of 13 is odd, so the sequence runs through all 256 values before it repeats. Seed 1
// gives 1, 14, 27, and byte 128 differs from byte 0, so two neighbouring 128-byte pages are not
// alike.
Bytes Pattern(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}

// The program on a serial pseudo-terminal with a MegaLoad target on the other end.
class MegaLoadDownload : public ::testing::Test
{
  protected:
    // The file has to exist before the program is launched with its path. The target takes the
    // master side only after the reader thread has reported itself. A failed assertion here
    // returns from Start alone, so a test has to check for it.
    void Start(const std::vector<DataRun>& runs)
    {
        m_runs = runs;
        std::string file = m_dir.file("program.hex", IntelHex(runs));
        m_process = std::make_unique<TarvikProcess>(
            std::vector<std::string>{"-m", "-p", m_line.slavePath(), "-b", "115200", file});
        ASSERT_TRUE(m_process->waitForOutput("ReaderThread started\n", Wait))
            << m_process->out() << m_process->err();
        // The four characters describe the device: ATMega16, 16k flash, 1k boot section, 128-byte
        // pages.
        m_target = std::make_unique<MegaLoadTarget>(m_line.master(), "BmcS");
    }

    // Compares the whole flash, so a stray write outside the runs fails too. The runs must lie
    // inside the flash because the copy does not check its bounds.
    void ExpectFlashHoldsTheImage()
    {
        Bytes expected(m_target->flashSize(), 0xFF);
        for (const DataRun& run : m_runs)
        {
            std::copy(run.data.begin(), run.data.end(), expected.begin() + run.address);
        }
        EXPECT_EQ(m_target->flash(0, m_target->flashSize()), expected);
        EXPECT_EQ(m_target->badCheckBytes(), 0u);
        EXPECT_EQ(m_target->badPageNumbers(), 0u);
    }

    // Drops the start-up output. Without a device line it returns everything, so the failing
    // comparison shows what the program did print.
    std::string DownloadLog()
    {
        std::string out = m_process->out();
        size_t start = out.find("\nDeviceID:");
        return start == std::string::npos ? out : out.substr(start);
    }

    // Members are destroyed in reverse order, so the target and the process go before the terminal
    // and the directory they use.
    TempDir m_dir;
    PtyPair m_line;
    std::vector<DataRun> m_runs;
    std::unique_ptr<TarvikProcess> m_process;
    std::unique_ptr<MegaLoadTarget> m_target;
};

const char* const Description = "\nDeviceID: ATMega16\n"
                                "Flash Size:  16k\n"
                                "Boot Size:    1k\n"
                                "Page Size:  128\n";

TEST_F(MegaLoadDownload, WritesEveryRunOfTheFileAndExecutes)
{
    // 300 bytes fill pages 0x000 and 0x080 and 44 bytes of 0x100. The gap up to 0x1000 gets no
    // pages.
    ASSERT_NO_FATAL_FAILURE(Start({{0x0000, Pattern(300, 1)}, {0x1000, Pattern(40, 2)}}));
    m_target->prompt();
    ASSERT_TRUE(m_target->waitForExecute(Wait)) << m_process->out();
    // The execute code and the log arrive by different routes, so the target may be done before
    // the text is here.
    ASSERT_TRUE(m_process->waitForOutput("Executing...\n", Wait)) << m_process->out();

    EXPECT_EQ(DownloadLog(), std::string(Description) + "Writing 0x00000 ... ok\n"
                                                        "Writing 0x00080 ... ok\n"
                                                        "Writing 0x00100 ... ok\n"
                                                        "Writing 0x01000 ... ok\n"
                                                        "Executing...\n");
    ExpectFlashHoldsTheImage();
    EXPECT_GE(m_target->firstPageByteTime() - m_target->confirmTime(), Millis(1));
}

TEST_F(MegaLoadDownload, RefusedPageIsSentAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start({{0x0200, Pattern(256, 7)}}));
    // Page 5 starts at 5 * 128 = 0x280, the second page of this run.
    m_target->refusePage(0x05, 1);
    m_target->prompt();
    ASSERT_TRUE(m_target->waitForExecute(Wait)) << m_process->out();
    ASSERT_TRUE(m_process->waitForOutput("Executing...\n", Wait)) << m_process->out();

    EXPECT_EQ(DownloadLog(), std::string(Description) +
                                 "Writing 0x00200 ... ok\n"
                                 "Writing 0x00280 ... ERROR: *** Error *** - Retrying\n"
                                 "Writing 0x00280 ... ok\n"
                                 "Executing...\n");
    // Two pages and one repeat.
    EXPECT_EQ(m_target->pagesReceived(), 3u);
    ExpectFlashHoldsTheImage();
}

} // namespace

namespace
{

// Keys typed while the pages go out wait for the download's end, the execute code included:
// MegaLoad would take them for page bytes.
TEST_F(MegaLoadDownload, KeysTypedDuringTheDownloadFollowTheExecuteCode)
{
    Bytes program = Pattern(256, 5);
    Start({{0, program}});
    m_target->silenceFromPage(2);
    m_target->prompt();
    // Both pages are out; the second one waits for its answer.
    size_t bothPages = 1 + 2 * (2 + 128 + 1);
    // That is 263 bytes: the "<" that answers the prompt, then two pages of number, data and check
    // byte.
    ASSERT_TRUE(m_target->waitForWireBytes(bothPages, Wait)) << m_process->out();
    m_process->typeKeys("keys");
    // Nothing of them reaches the line while the download waits.
    EXPECT_FALSE(m_target->waitForWireBytes(bothPages + 1, Millis(300)));
    // The test itself gives the answer the silent target held back.
    m_line.write("!");
    // Two bytes of execute code and the four keys.
    ASSERT_TRUE(m_target->waitForWireBytes(bothPages + 2 + 4, Wait)) << m_process->out();
    Bytes wire = m_target->wire();
    EXPECT_EQ(HexString(Bytes(wire.begin() + bothPages, wire.end())), "FF FF 6B 65 79 73");
}

} // namespace
