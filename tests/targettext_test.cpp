// Target text on the log as before, in runs, the line stamps, and the log file: what it holds,
// when it is written, and how it refuses or gives up.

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

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BoardLog.h"
#include "OutputCapture.h"
#include "TargetText.h"
#include "TempDir.h"
#include "ProgramFiles.h"
#include "TextSearch.h"

namespace
{

namespace fs = std::filesystem;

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

// Every case starts from the default settings, on a board's text of its own, and leaves no file
// open.
class TargetTextShown : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(m_text.Start(TargetTextSettings{})); }
    void TearDown() override { m_text.Finish(); }

    void Show(const std::string& text)
    {
        for (char ch : text)
        {
            m_text.Show(static_cast<uint8_t>(ch));
        }
    }

    bool Start(bool colour, bool timestamps, const std::string& logPath = "", bool runs = false)
    {
        TargetTextSettings settings;
        settings.colour = colour;
        settings.runs = runs;
        settings.timestamps = timestamps;
        settings.logPath = logPath.empty() ? nullptr : logPath.c_str();
        return m_text.Start(settings);
    }

    TempDir m_dir;
    BoardLog m_log; // the process log, as with one board
    TargetText m_text{m_log};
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

TEST_F(TargetTextShown, ByDefaultEveryByteIsShownAsBeforeInItsOwnColourPair)
{
    const std::string text = std::string("hi\r\n\x01", 5) + '\0' + "\xfe\xd0";
    {
        LogCapture log;
        Show(text);
        EXPECT_EQ(log.text(), Green(text));
        // Nothing waits for a flush.
        EXPECT_EQ(m_text.PendingMs(), -1);
        m_text.Flush();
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
TEST_F(TargetTextShown, StampsStartEveryLineOutsideTheColourCodes)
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
TEST_F(TargetTextShown, TheLogFileGetsTheSameTextAndStampsAsTheScreen)
{
    const std::string text = std::string("boot\r\n\x00\x1b[2J\xff", 11) + "\rdone\n";
    std::string path = m_dir.at("target.log");
    ASSERT_TRUE(Start(false, true, path));
    LogCapture log;
    Show(text);
    m_text.Finish();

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

TEST_F(TargetTextShown, AShownStampIsTheTimeOfItsLine)
{
    TimeZone zone("<+0530>-05:30");
    ASSERT_TRUE(Start(false, true));
    LogCapture log;
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &before);
    m_text.Show('x');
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
TEST_F(TargetTextShown, TheLogFileIsAppendedToLineByLine)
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

    m_text.Finish();
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n" + longLine);
    m_text.Finish();
    Show("after\n");
    EXPECT_EQ(ReadText(path), "earlier run\nabc\n" + longLine);
    EXPECT_EQ(log.text(), Green("abc\n" + longLine + "after\n"));
}

TEST_F(TargetTextShown, ANewLogFileHasTheUsualMode)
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

TEST_F(TargetTextShown, ALogFileThatCannotBeOpenedRefusesTheStart)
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
TEST_F(TargetTextShown, AFailedWriteIsReportedOnceAndTheFileGivenUp)
{
    ASSERT_TRUE(Start(false, false, "/dev/full"));
    LogCapture log;
    Show("one\ntwo\nthree\n");
    m_text.Finish();
    EXPECT_EQ(log.text(), "one\nERROR: Cannot write log file '/dev/full': " +
                              std::string(strerror(ENOSPC)) + "\ntwo\nthree\n");
}

// The program calls Finish on its way out while the reader thread may still be showing
// bytes: the file must then hold an unbroken prefix of the text, ending where Finish came.
TEST_F(TargetTextShown, FinishWhileTheReaderShowsKeepsAnUnbrokenPrefix)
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
                m_text.Show(static_cast<uint8_t>(sent[i]));
            }
        });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::file_size(path) < 1000 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uintmax_t sizeBeforeFinish = fs::file_size(path);
    m_text.Finish();
    m_text.Finish();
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

namespace
{

const std::string& kOn = kGreenOn;
const std::string& kOff = kGreenOff;

} // namespace

// The reader flushes after each block: however the blocks cut the text, each flush shows one run
// in one colour pair, and no run ends inside a character.
TEST_F(TargetTextShown, InRunsEachBlockIsOneRunOfWholeCharacters)
{
    const std::string text = "Температура 21 😃\r\n";
    ASSERT_TRUE(Start(true, false, "", true));
    for (size_t cut : {1u, 3u, 25u, 26u, 27u})
    {
        LogCapture log;
        Show(text.substr(0, cut));
        m_text.Flush();
        Show(text.substr(cut));
        m_text.Flush();
        std::vector<std::string> runs = GreenRuns(log.text());
        ASSERT_FALSE(runs.empty()) << "cut at " << cut << ": " << log.text();
        EXPECT_LE(runs.size(), 2u) << "cut at " << cut;
        std::string joined;
        for (const std::string& run : runs)
        {
            EXPECT_TRUE(IsWholeUtf8(run)) << "cut at " << cut << ": " << run;
            joined += run;
        }
        EXPECT_EQ(joined, text) << "cut at " << cut;
        EXPECT_EQ(m_text.PendingMs(), -1);
    }
}

// The start of a character whose rest never comes is shown once the hold has run out, and a NUL
// in a run is shown like any byte.
TEST_F(TargetTextShown, AHeldStartOfACharacterIsShownWhenItsRestDoesNotCome)
{
    ASSERT_TRUE(Start(false, false, "", true));
    LogCapture log;
    Show(std::string("a\0b\xf0\x9f", 5));
    m_text.Flush();
    EXPECT_EQ(log.text(), std::string("a\0b", 3));
    int64_t left = m_text.PendingMs();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, TARGET_TEXT_HOLD_MS);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_text.PendingMs() != 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_text.Flush();
    EXPECT_EQ(log.text(), std::string("a\0b\xf0\x9f", 5));
    EXPECT_EQ(m_text.PendingMs(), -1);
}

// In runs the stamps still begin each line, outside the colour codes, and the file gets the bytes
// as they came with the same stamps.
TEST_F(TargetTextShown, InRunsStampsBeginEachLineOnScreenAndInTheFile)
{
    std::string path = m_dir.at("target.log");
    ASSERT_TRUE(Start(true, true, path, true));
    LogCapture log;
    Show("ab\r\nc");
    m_text.Flush();
    Show("d\n");
    m_text.Flush();
    m_text.Finish();

    std::vector<std::string> screenStamps;
    std::vector<std::string> fileStamps;
    EXPECT_EQ(WithoutStamps(log.text(), &screenStamps),
              "<T>" + kOn + "ab\r\n" + kOff + "<T>" + kOn + "c" + kOff + kOn + "d\n" + kOff);
    EXPECT_EQ(WithoutStamps(ReadText(path), &fileStamps), "<T>ab\r\n<T>cd\n");
    EXPECT_EQ(fileStamps, screenStamps);
}

namespace
{

// The text the signal handler finishes, as the program's handler finishes its board's.
std::atomic<TargetText*> gFinishedBySignal{nullptr};

void FinishOnSignal(int)
{
    TargetText* text = gFinishedBySignal.load();
    if (text != nullptr)
    {
        text->FinishFromSignal();
    }
}

} // namespace

// An ending signal can come on the thread that is in the middle of an append: its finish must
// neither wait for that thread nor write a torn buffer, and it gives up the line that is being
// appended. Once one has written the file, nothing more is appended to it. Signalled again and
// again, the showing thread is caught both inside and outside its appends.
TEST_F(TargetTextShown, AFinishFromASignalMidAppendNeitherHangsNorTearsTheFile)
{
    std::string path = m_dir.at("target.log");
    ASSERT_TRUE(Start(false, false, path));
    struct sigaction action = {};
    struct sigaction saved = {};
    gFinishedBySignal = &m_text;
    action.sa_handler = FinishOnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);

    std::string sent;
    for (int line = 0; sent.size() < 400000; ++line)
    {
        sent += "line " + std::to_string(line) + "\n";
    }
    std::atomic<size_t> shown{0};
    std::atomic<bool> done{false};
    LogCapture log;
    std::thread reader(
        [&]
        {
            for (char ch : sent)
            {
                m_text.Show(static_cast<uint8_t>(ch));
                shown++;
            }
            done = true;
        });
    while (shown < sent.size() / 8)
    {
        std::this_thread::yield();
    }
    // On the showing thread itself, as a signal sent to the process may be.
    while (!done)
    {
        pthread_kill(reader.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    reader.join();
    sigaction(SIGUSR2, &saved, nullptr);
    gFinishedBySignal = nullptr;

    std::string logged = ReadText(path);
    EXPECT_GE(logged.size(), 1000u);
    EXPECT_LT(logged.size(), sent.size());
    EXPECT_EQ(logged, sent.substr(0, logged.size()));
    // Nothing after the handler that wrote it: the next Start begins afresh.
    ASSERT_TRUE(Start(false, false, path));
    EXPECT_EQ(ReadText(path), logged);
}
