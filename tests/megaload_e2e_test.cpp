// The built program downloading an Intel HEX file into the scripted MegaLoad target.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MegaLoadTarget.h"
#include "Pty.h"
#include "TarvikProcess.h"

namespace
{

const Millis Wait(5000);

struct DataRun
{
    uint16_t address;
    Bytes data;
};

Bytes Pattern(size_t count, uint8_t seed)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}

std::string HexRecord(uint16_t address, uint8_t type, const uint8_t* data, size_t count)
{
    char piece[16];
    std::string record = ":";
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + address + type);
    snprintf(piece, sizeof piece, "%02X%04X%02X", static_cast<unsigned>(count), address, type);
    record += piece;
    for (size_t i = 0; i < count; ++i)
    {
        snprintf(piece, sizeof piece, "%02X", data[i]);
        record += piece;
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    snprintf(piece, sizeof piece, "%02X\n", static_cast<uint8_t>(-sum));
    return record + piece;
}

std::string IntelHex(const std::vector<DataRun>& runs)
{
    std::string text;
    for (const DataRun& run : runs)
    {
        for (size_t done = 0; done < run.data.size(); done += 16)
        {
            size_t count = std::min<size_t>(16, run.data.size() - done);
            text += HexRecord(static_cast<uint16_t>(run.address + done), 0x00,
                              run.data.data() + done, count);
        }
    }
    return text + HexRecord(0, 0x01, nullptr, 0);
}

// The program on a serial pseudo-terminal with a MegaLoad target on the other end.
class MegaLoadDownload : public ::testing::Test
{
  protected:
    void Start(const std::vector<DataRun>& runs)
    {
        m_runs = runs;
        std::string file = m_dir.file("program.hex", IntelHex(runs));
        m_process = std::make_unique<TarvikProcess>(
            std::vector<std::string>{"-m", "-p", m_line.slavePath(), "-b", "115200", file});
        ASSERT_TRUE(m_process->waitForOutput("ReaderThread started\n", Wait))
            << m_process->out() << m_process->err();
        m_target = std::make_unique<MegaLoadTarget>(m_line.master(), "BmcS");
    }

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

    std::string DownloadLog()
    {
        std::string out = m_process->out();
        size_t start = out.find("\nDeviceID:");
        return start == std::string::npos ? out : out.substr(start);
    }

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
    ASSERT_NO_FATAL_FAILURE(Start({{0x0000, Pattern(300, 1)}, {0x1000, Pattern(40, 2)}}));
    m_target->prompt();
    ASSERT_TRUE(m_target->waitForExecute(Wait)) << m_process->out();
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
    m_target->refusePage(0x05, 1);
    m_target->prompt();
    ASSERT_TRUE(m_target->waitForExecute(Wait)) << m_process->out();
    ASSERT_TRUE(m_process->waitForOutput("Executing...\n", Wait)) << m_process->out();

    EXPECT_EQ(DownloadLog(), std::string(Description) +
                                 "Writing 0x00200 ... ok\n"
                                 "Writing 0x00280 ... ERROR: *** Error *** - Retrying\n"
                                 "Writing 0x00280 ... ok\n"
                                 "Executing...\n");
    EXPECT_EQ(m_target->pagesReceived(), 3u);
    ExpectFlashHoldsTheImage();
}

} // namespace
