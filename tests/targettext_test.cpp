// Target text on the log as before, the line stamps, and the log file: what it holds, when
// it is written, and how it refuses or gives up.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "OutputCapture.h"
#include "TargetText.h"
#include "TempDir.h"
#include "ProgramFiles.h"
#include "TextSearch.h"

namespace
{

namespace fs = std::filesystem;

void Show(const std::string& text)
{
    for (char ch : text)
    {
        TargetTextShow(static_cast<uint8_t>(ch));
    }
}

// True when text holds a stamp, "HH:MM:SS.mmm ", at position at.
bool StampAt(const std::string& text, size_t at)
{
    const char shape[] = "99:99:99.999 ";
    if (text.size() - at < TARGET_TEXT_STAMP_LEN)
    {
        return false;
    }
    for (size_t i = 0; i < TARGET_TEXT_STAMP_LEN; ++i)
    {
        char ch = text[at + i];
        if (shape[i] == '9' ? ch < '0' || ch > '9' : ch != shape[i])
        {
            return false;
        }
    }
    return true;
}

// The text with every stamp replaced by mark, and the stamps in order.
std::string WithoutStamps(const std::string& text, std::vector<std::string>* stamps,
                          const std::string& mark = "<T>")
{
    std::string rest;
    for (size_t at = 0; at < text.size();)
    {
        if (StampAt(text, at))
        {
            stamps->push_back(text.substr(at, TARGET_TEXT_STAMP_LEN));
            rest += mark;
            at += TARGET_TEXT_STAMP_LEN;
        }
        else
        {
            rest += text[at++];
        }
    }
    return rest;
}

// Every case starts from the default settings and leaves no file open for the next.
class TargetText : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(TargetTextStart(TargetTextSettings{})); }
    void TearDown() override
    {
        TargetTextFinish();
        TargetTextStart(TargetTextSettings{});
    }

    bool Start(bool colour, bool timestamps, const std::string& logPath = "")
    {
        TargetTextSettings settings;
        settings.colour = colour;
        settings.timestamps = timestamps;
        settings.logPath = logPath.empty() ? nullptr : logPath.c_str();
        return TargetTextStart(settings);
    }

    TempDir m_dir;
};

// Sets TZ for the test's lifetime.
class TimeZone
{
  public:
    explicit TimeZone(const char* zone)
    {
        const char* saved = getenv("TZ");
        m_had = saved != nullptr;
        m_saved = m_had ? saved : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (m_had)
        {
            setenv("TZ", m_saved.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool m_had = false;
    std::string m_saved;
};

} // namespace

TEST_F(TargetText, ByDefaultEveryByteIsShownAsBeforeInItsOwnColourPair)
{
    const std::string text = std::string("hi\r\n\x01", 5) + '\0' + "\xfe";
    {
        LogCapture log;
        Show(text);
        EXPECT_EQ(log.text(), Green(text));
    }
    ASSERT_TRUE(Start(false, false));
    {
        LogCapture log;
        Show(text);
        EXPECT_EQ(log.text(), text);
    }
}

// A line starts at the first byte and after every LF; the CR of a CR LF, a lone CR and an
// empty line are all where that rule puts them.
TEST_F(TargetText, StampsStartEveryLineOutsideTheColourCodes)
{
    const std::string text = "ab\r\nc\rd\n\ne";
    ASSERT_TRUE(Start(true, true));
    LogCapture log;
    Show(text);

    std::vector<std::string> stamps;
    std::string shown = WithoutStamps(log.text(), &stamps);
    EXPECT_EQ(shown, "<T>" + Green("ab\r\n") + "<T>" + Green("c\rd\n") + "<T>" + Green("\n") +
                         "<T>" + Green("e"));
    ASSERT_EQ(stamps.size(), 4u);
    for (size_t i = 1; i < stamps.size(); ++i)
    {
        EXPECT_LE(stamps[i - 1], stamps[i]) << "a stamp went backwards";
    }
}

// The file holds exactly what the screen shows without colour: the same bytes, the same
// stamps at the same places.
TEST_F(TargetText, TheLogFileGetsTheSameTextAndStampsAsTheScreen)
{
    const std::string text = std::string("boot\r\n\x00\x1b[2J\xff", 11) + "\rdone\n";
    std::string path = m_dir.at("target.log");
    ASSERT_TRUE(Start(false, true, path));
    LogCapture log;
    Show(text);
    TargetTextFinish();

    std::vector<std::string> screenStamps;
    std::vector<std::string> fileStamps;
    std::string screen = WithoutStamps(log.text(), &screenStamps);
    EXPECT_EQ(WithoutStamps(ReadText(path), &fileStamps), screen);
    EXPECT_EQ(screen, "<T>boot\r\n<T>" + text.substr(6));
    EXPECT_EQ(fileStamps, screenStamps);
}

TEST(TargetTextStamp, IsLocalTimeToTheMillisecondTruncated)
{
    TimeZone zone("<+0530>-05:30"); // a zone of its own, so that UTC would show
    struct Case
    {
        timespec when;
        const char* stamp;
    };
    const Case cases[] = {
        {{0, 0}, "05:30:00.000 "},
        {{1700000000, 123756789}, "03:43:20.123 "}, // 22:13:20 UTC
        {{18 * 3600 + 29 * 60 + 59, 999999999}, "23:59:59.999 "},
    };
    for (const Case& c : cases)
    {
        char stamp[TARGET_TEXT_STAMP_LEN + 1];
        memset(stamp, '#', sizeof stamp);
        TargetTextFormatStamp(c.when, stamp);
        EXPECT_STREQ(stamp, c.stamp) << c.when.tv_sec;
    }
}

TEST_F(TargetText, AShownStampIsTheTimeOfItsLine)
{
    TimeZone zone("<+0530>-05:30");
    ASSERT_TRUE(Start(false, true));
    LogCapture log;
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &before);
    TargetTextShow('x');
    clock_gettime(CLOCK_REALTIME, &after);

    char low[TARGET_TEXT_STAMP_LEN + 1];
    char high[TARGET_TEXT_STAMP_LEN + 1];
    TargetTextFormatStamp(before, low);
    TargetTextFormatStamp(after, high);
    std::string stamp = log.text().substr(0, TARGET_TEXT_STAMP_LEN);
    if (std::string(low) <= high) // not across midnight
    {
        EXPECT_LE(low, stamp);
        EXPECT_LE(stamp, high);
    }
    EXPECT_EQ(log.text().substr(TARGET_TEXT_STAMP_LEN), "x");
}

// Appends, one write per line: a line is in the file as soon as its LF has come, and a line
// longer than the buffer goes in buffer-sized pieces.
TEST_F(TargetText, TheLogFileIsAppendedToLineByLine)
{
    std::string path = m_dir.at("target.log");
    {
        std::ofstream(path) << "earlier run\n";
    }
    ASSERT_TRUE(Start(true, false, path));
    LogCapture log;

    Show("abc");
    EXPECT_EQ(ReadText(path), "earlier run\n");
    Show("\n");
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n");

    const std::string longLine(2 * TARGET_TEXT_FILE_BUFFER + 5, 'x');
    Show(longLine.substr(0, TARGET_TEXT_FILE_BUFFER));
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n" + longLine.substr(0, TARGET_TEXT_FILE_BUFFER));
    Show(longLine.substr(TARGET_TEXT_FILE_BUFFER));
    EXPECT_EQ(ReadText(path),
              "earlier run\nabc\n" + longLine.substr(0, 2 * TARGET_TEXT_FILE_BUFFER));

    TargetTextFinish();
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n" + longLine);
    TargetTextFinish();
    Show("after\n");
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n" + longLine);
    EXPECT_EQ(log.text(), Green("abc\n" + longLine + "after\n"));
}

TEST_F(TargetText, ANewLogFileHasTheUsualMode)
{
    std::string path = m_dir.at("new.log");
    mode_t saved = umask(002);
    bool started = Start(true, false, path);
    umask(saved);
    ASSERT_TRUE(started);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(TargetText, ALogFileThatCannotBeOpenedRefusesTheStart)
{
    std::string file = m_dir.at("file");
    {
        std::ofstream(file) << "x";
    }
    struct Case
    {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {m_dir.at("missing/target.log"), ENOENT},
        {m_dir.at(""), EISDIR},
        {file + "/target.log", ENOTDIR},
    };
    for (const Case& c : cases)
    {
        StderrCapture err;
        EXPECT_FALSE(Start(true, false, c.path)) << c.path;
        EXPECT_EQ(err.text(), "Cannot open log file '" + c.path + "': " + strerror(c.err) + "\n");
    }
    EXPECT_FALSE(fs::exists(m_dir.at("missing")));
}

// A disk that fills up is reported once, and the target's text still reaches the screen.
TEST_F(TargetText, AFailedWriteIsReportedOnceAndTheFileGivenUp)
{
    ASSERT_TRUE(Start(false, false, "/dev/full"));
    LogCapture log;
    Show("one\ntwo\nthree\n");
    TargetTextFinish();
    EXPECT_EQ(log.text(), "one\nERROR: Cannot write log file '/dev/full': " +
                              std::string(strerror(ENOSPC)) + "\ntwo\nthree\n");
}

// The program calls Finish on its way out while the reader thread may still be showing
// bytes: the file must then hold an unbroken prefix of the text, ending where Finish came.
TEST_F(TargetText, FinishWhileTheReaderShowsKeepsAnUnbrokenPrefix)
{
    std::string path = m_dir.at("target.log");
    ASSERT_TRUE(Start(false, true, path));
    std::string sent;
    for (int line = 0; sent.size() < 400000; ++line)
    {
        sent += "line " + std::to_string(line) + (line % 3 == 0 ? "\r\n" : " ...\n");
    }
    LogCapture log;
    std::atomic<bool> stop{false};
    std::thread reader(
        [&]
        {
            for (size_t i = 0; i < sent.size() && !stop; ++i)
            {
                TargetTextShow(static_cast<uint8_t>(sent[i]));
            }
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::file_size(path) < 1000 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uintmax_t sizeBeforeFinish = fs::file_size(path);
    TargetTextFinish();
    TargetTextFinish();
    stop = true;
    reader.join();

    std::vector<std::string> stamps;
    std::string logged = ReadText(path);
    ASSERT_GE(logged.size(), sizeBeforeFinish);
    ASSERT_GE(sizeBeforeFinish, 1000u);
    std::string unstamped = WithoutStamps(logged, &stamps, "");
    EXPECT_EQ(unstamped, sent.substr(0, unstamped.size()));
    // One stamp per line begun in the file.
    size_t lineStarts = 1 + std::count(unstamped.begin(), unstamped.end() - 1, '\n');
    EXPECT_EQ(stamps.size(), lineStarts);
}
