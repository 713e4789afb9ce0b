// The search's memory of what answered on each port: its file, kept whole or not at all,
// read strictly, and found where the XDG state folder is.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/file.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileSizeLimit.h"
#include "OutputCapture.h"
#include "SearchMemory.h"
#include "TempDir.h"
#include "TextSearch.h"

namespace
{

namespace fs = std::filesystem;

const std::string kUno = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_5573-if00";
const std::string kMega = "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0042_9513-if00";
// The file and its lock; nothing else is left in the folder.
const std::set<std::string> kFolderNames = {"search", "search.lock"};

void Spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Sets an environment variable (or unsets it, for nullopt) for the object's lifetime.
class EnvSetting
{
  public:
    EnvSetting(const char* name, std::optional<std::string> value) : m_name(name)
    {
        const char* old = getenv(name);
        if (old != nullptr)
        {
            m_saved = old;
        }
        Set(value);
    }
    ~EnvSetting() { Set(m_saved); }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

  private:
    void Set(const std::optional<std::string>& value)
    {
        if (value)
        {
            setenv(m_name, value->c_str(), 1);
        }
        else
        {
            unsetenv(m_name);
        }
    }

    const char* m_name;
    std::optional<std::string> m_saved;
};

// The state folder is a temporary one, so that nothing of the user's is read or touched.
class SearchMemoryTest : public ::testing::Test
{
  protected:
    SearchMemoryTest() : m_state("XDG_STATE_HOME", m_dir.path()) {}

    std::string File() const { return m_dir.at("tarvik/search"); }
    std::string Folder() const { return m_dir.at("tarvik"); }

    void Remember(const std::string& port, const std::string& protocol, uint32_t rate)
    {
        std::string reason;
        ASSERT_TRUE(SearchMemoryRemember(port, SearchAnswer{protocol, rate}, &reason))
            << port << ": " << reason;
    }

    // The answer for port as "PROTOCOL RATE", or "none"; a note is a failure.
    std::string LookUp(const std::string& port)
    {
        SearchAnswer answer;
        std::string note = "left over";
        bool found = SearchMemoryLookUp(port, &answer, &note);
        EXPECT_EQ(note, "") << port;
        return found ? answer.protocol + " " + std::to_string(answer.rate) : "none";
    }

    TempDir m_dir;
    EnvSetting m_state;
};

TEST_F(SearchMemoryTest, RemembersReplacesAndForgetsPerPort)
{
    EXPECT_EQ(LookUp(kUno), "none");
    Remember(kUno, "STK500", 57600);
    Remember(kMega, "STK500v2", 115200);
    EXPECT_EQ(LookUp(kUno), "STK500 57600");
    EXPECT_EQ(LookUp(kMega), "STK500v2 115200");
    EXPECT_EQ(LookUp("/dev/ttyUSB0"), "none");

    // A new answer replaces the old line and is the newest, at the end.
    Remember(kUno, "STK500", 115200);
    EXPECT_EQ(ReadText(File()), kMega + " STK500v2 115200\n" + kUno + " STK500 115200\n");

    std::string reason;
    EXPECT_TRUE(SearchMemoryForget(kMega, &reason)) << reason;
    EXPECT_EQ(LookUp(kMega), "none");
    EXPECT_EQ(LookUp(kUno), "STK500 115200");
    EXPECT_TRUE(SearchMemoryForget("/dev/ttyUSB0", &reason)) << reason;
    EXPECT_EQ(ReadText(File()), kUno + " STK500 115200\n");
    EXPECT_EQ(m_dir.names(), std::set<std::string>{"tarvik"});
    EXPECT_EQ(NamesIn(Folder()), kFolderNames) << "a temporary left";
}

// Blanks, newlines, backslashes and bytes beyond ASCII are the caller's business: each name
// comes back as it went in, on a line of its own, and no name can pass for another.
TEST_F(SearchMemoryTest, AnyPortNameKeepsToItsOwnLine)
{
    const std::vector<std::string> ports = {
        "/dev/serial/by-id/usb-My Board-if00",
        "/dev/tty\nUSB0 STK500 9600",
        "/dev/back\\slash",
        "/dev/back\\x5cslash", // what the one above is written as
        std::string("/dev/\x01\t\x7f\xff", 9),
        "/dev/serial/by-id/usb-Gerät_Ñ-if00",
        std::string(SEARCH_MEMORY_PORT_NAME_MAX, '\n'),
    };
    for (size_t i = 0; i < ports.size(); ++i)
    {
        Remember(ports[i], "STK500", 1000 + static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < ports.size(); ++i)
    {
        EXPECT_EQ(LookUp(ports[i]), "STK500 " + std::to_string(1000 + i)) << i;
    }
    EXPECT_EQ(LookUp("/dev/ttyUSB0"), "none");
    EXPECT_EQ(Occurrences(ReadText(File()), "\n"), ports.size());
    EXPECT_TRUE(Contains(ReadText(File()), "/dev/tty\\x0aUSB0\\x20STK500\\x209600 STK500 1001\n"));

    struct Refused
    {
        const char* name;
        std::string port;
        SearchAnswer answer;
    };
    const Refused refused[] = {
        {"empty port", "", {"STK500", 115200}},
        {"port too long", std::string(SEARCH_MEMORY_PORT_NAME_MAX + 1, 'a'), {"STK500", 115200}},
        {"blank in the protocol", kUno, {"STK 500", 115200}},
        {"empty protocol", kUno, {"", 115200}},
        {"protocol too long", kUno, {std::string(SEARCH_MEMORY_PROTOCOL_NAME_MAX + 1, 'S'), 1}},
        {"rate 0", kUno, {"STK500", 0}},
    };
    std::string before = ReadText(File());
    for (const Refused& r : refused)
    {
        std::string reason;
        EXPECT_FALSE(SearchMemoryRemember(r.port, r.answer, &reason)) << r.name;
        EXPECT_NE(reason, "") << r.name;
    }
    EXPECT_EQ(ReadText(File()), before);
}

TEST_F(SearchMemoryTest, KeepsTheNewestPortsOnly)
{
    auto port = [](int i) { return "/dev/ttyUSB" + std::to_string(i); };
    for (int i = 0; i < SEARCH_MEMORY_PORTS; ++i)
    {
        Remember(port(i), "STK500", 115200);
    }
    Remember(port(0), "STK500", 57600);          // the oldest becomes the newest
    EXPECT_EQ(LookUp(port(1)), "STK500 115200"); // and so does the next, found by a lookup
    Remember(port(SEARCH_MEMORY_PORTS), "STK500", 19200);
    Remember(port(SEARCH_MEMORY_PORTS + 1), "STK500", 19200);

    EXPECT_EQ(LookUp(port(2)), "none");
    EXPECT_EQ(LookUp(port(3)), "none");
    EXPECT_EQ(LookUp(port(0)), "STK500 57600");
    EXPECT_EQ(LookUp(port(1)), "STK500 115200");
    EXPECT_EQ(LookUp(port(4)), "STK500 115200");
    EXPECT_EQ(LookUp(port(SEARCH_MEMORY_PORTS + 1)), "STK500 19200");
    EXPECT_EQ(Occurrences(ReadText(File()), "\n"), size_t(SEARCH_MEMORY_PORTS));
}

// A file of more ports than are kept (written by hand, or by another version) loads, and the
// next change keeps the newest entry and, of the others, first those whose port is still there:
// a board unplugged for good or a pseudo-terminal long closed goes before one still plugged in.
TEST_F(SearchMemoryTest, PortsThatAreGoneMakeRoomFirst)
{
    fs::create_directories(m_dir.at("dev"));
    std::string text;
    std::vector<std::string> kept; // in the file's order
    std::vector<std::string> gone;
    for (int i = 0; i < 200; ++i)
    {
        std::string name = "/ttyACM" + std::to_string(i);
        bool there = i % 4 == 0;
        std::string port = there ? m_dir.file("dev" + name, "") : m_dir.at("unplugged" + name);
        (there ? kept : gone).push_back(port);
        text += port + " STK500 " + std::to_string(1000 + i) + "\n";
    }
    fs::create_directories(Folder());
    Spit(File(), text);
    EXPECT_EQ(LookUp(gone.back()), "STK500 1199");

    std::string newPort = m_dir.file("dev/ttyUSB0", "");
    Remember(newPort, "STK500v2", 115200);

    // Room for the 50 ports still there and the newest 13 of the gone ones, before the new one.
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(gone.end() - 13, gone.end());
    expected.insert(newPort);
    std::set<std::string> found;
    std::string last;
    std::istringstream lines(ReadText(File()));
    for (std::string line; std::getline(lines, line);)
    {
        last = line.substr(0, line.find(' '));
        found.insert(last);
    }
    EXPECT_EQ(found.size(), size_t(SEARCH_MEMORY_PORTS));
    EXPECT_EQ(found, expected);
    EXPECT_EQ(last, newPort);
    EXPECT_EQ(LookUp(kept.front()), "STK500 1000");
}

// Runs on two ports at once, each keeping its answers many times over: every answer of both is
// there in the end, none undone by the other's write of what it had read before.
TEST_F(SearchMemoryTest, RunsOnTwoPortsAtOnceLoseNoAnswer)
{
    const int kPorts = 30;
    const int kRounds = 5;
    auto port = [](char run, int i) { return std::string("/dev/tty") + run + std::to_string(i); };
    auto keep = [&](char run)
    {
        for (int round = 1; round <= kRounds; ++round)
        {
            for (int i = 0; i < kPorts; ++i)
            {
                std::string reason;
                EXPECT_TRUE(SearchMemoryRemember(
                    port(run, i), SearchAnswer{"STK500", uint32_t(round * 1000 + i)}, &reason))
                    << reason;
            }
        }
    };
    std::thread first(keep, 'A');
    std::thread second(keep, 'B');
    first.join();
    second.join();
    for (char run : {'A', 'B'})
    {
        for (int i = 0; i < kPorts; ++i)
        {
            EXPECT_EQ(LookUp(port(run, i)), "STK500 " + std::to_string(kRounds * 1000 + i));
        }
    }
}

// A run that holds the lock far longer than a change takes makes another give up on its change
// after a bounded wait, and say why; the file is left as it was.
TEST_F(SearchMemoryTest, ALockHeldTooLongGivesUpTheChange)
{
    Remember(kUno, "STK500", 57600);
    const std::string old = ReadText(File());
    int held = open((File() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << strerror(errno);

    auto start = std::chrono::steady_clock::now();
    std::string reason;
    EXPECT_FALSE(SearchMemoryRemember(kMega, SearchAnswer{"STK500v2", 115200}, &reason));
    auto took = std::chrono::steady_clock::now() - start;
    close(held);

    EXPECT_EQ(reason, "Cannot lock '" + File() + ".lock': another run held it for 2 s");
    EXPECT_GE(took, std::chrono::milliseconds(SEARCH_MEMORY_LOCK_WAIT_MS));
    EXPECT_LT(took, std::chrono::milliseconds(SEARCH_MEMORY_LOCK_WAIT_MS + 2000));
    EXPECT_EQ(ReadText(File()), old);
    Remember(kMega, "STK500v2", 115200);
}

// The terminal's rate is kept per port and program, beside the port's answer and apart from it.
// Its line reads to the previous version as the answer for a port whose name holds a NUL byte,
// which no port has: that version never uses it, and keeps it when it writes the file.
TEST_F(SearchMemoryTest, KeepsTheTerminalRatePerPortAndProgram)
{
    const std::string blink = "/home/me/blink/blink.hex";
    const std::string other = "/home/me/other dir/other.elf";
    auto rememberRate = [](const std::string& port, const std::string& program, uint32_t rate)
    {
        std::string reason;
        EXPECT_TRUE(SearchMemoryRememberTerminalRate(port, program, rate, &reason)) << reason;
    };
    auto rateOf = [](const std::string& port, const std::string& program)
    {
        uint32_t rate = 0;
        std::string note = "left over";
        bool found = SearchMemoryLookUpTerminalRate(port, program, &rate, &note);
        EXPECT_EQ(note, "");
        return found ? std::to_string(rate) : "none";
    };
    Remember(kUno, "STK500", 115200);
    rememberRate(kUno, blink, 9600);
    rememberRate(kUno, other, 250000);
    rememberRate(kMega, blink, 57600);
    rememberRate(kUno, blink, 19200); // replaces the first
    const std::string lines[] = {
        kUno + " STK500 115200",
        kUno + "\\x00/home/me/other\\x20dir/other.elf terminal 250000",
        kMega + "\\x00" + blink + " terminal 57600",
        kUno + "\\x00" + blink + " terminal 19200",
    };
    std::string written;
    for (const std::string& line : lines)
    {
        written += line + "\n";
    }
    EXPECT_EQ(ReadText(File()), written);

    EXPECT_EQ(rateOf(kUno, blink), "19200");
    EXPECT_EQ(rateOf(kUno, other), "250000");
    EXPECT_EQ(rateOf(kMega, blink), "57600");
    EXPECT_EQ(rateOf(kMega, other), "none");
    EXPECT_EQ(LookUp(kUno), "STK500 115200");
    EXPECT_EQ(LookUp(kMega), "none");
    std::string reason;
    EXPECT_TRUE(SearchMemoryForget(kUno, &reason)) << reason;
    EXPECT_EQ(LookUp(kUno), "none");
    EXPECT_EQ(rateOf(kUno, blink), "19200");

    const std::string port(300, 'p');
    const std::string refused[] = {"", std::string("/app\0.hex", 9), std::string(212, 'a')};
    for (const std::string& program : refused)
    {
        EXPECT_FALSE(SearchMemoryRememberTerminalRate(port, program, 9600, &reason));
        EXPECT_NE(reason, "");
    }
    EXPECT_FALSE(SearchMemoryRememberTerminalRate(kUno, blink, 0, &reason));
    rememberRate(port, std::string(211, 'a'), 9600); // the longest the previous version reads
    EXPECT_EQ(rateOf(port, std::string(211, 'a')), "9600");
}

// A file this program did not write as it stands is not half believed: none of it counts, the
// lookup gives one note, and the next answer replaces it.
TEST_F(SearchMemoryTest, ADamagedFileIsIgnoredWithOneNoteAndReplaced)
{
    std::string sound = kMega + " STK500v2 115200\n";
    struct Case
    {
        const char* name;
        std::string text;
        const char* fault;
    };
    const Case cases[] = {
        {"a rate that is no number", sound + kUno + " STK500 fast\n", "line 2: the rate"},
        {"a rate beyond 32 bits", sound + kUno + " STK500 4294967296\n", "line 2: the rate"},
        {"a rate of 0", sound + kUno + " STK500 0\n", "line 2: the rate"},
        {"a signed rate", sound + kUno + " STK500 +9600\n", "line 2: the rate"},
        {"two fields", kUno + " 57600\n" + sound, "line 1: expected a port"},
        {"four fields", sound + kUno + " STK500 57600 x\n", "line 2: expected a port"},
        {"two blanks", kUno + "  STK500 57600\n", "line 1: expected a port"},
        {"a blank line", sound + "\n", "line 2: expected a port"},
        {"a line with CR LF", kUno + " STK500 57600\r\n", "line 1: the rate"},
        {"a protocol of other characters", kUno + " STK/500 57600\n", "line 1: the protocol"},
        {"a bare control byte", "/dev/tty\x01 STK500 57600\n", "line 1: the port name"},
        {"a broken escape", "/dev/tty\\x4 STK500 57600\n", "line 1: the port name"},
        {"an unknown escape", "/dev/tty\\n STK500 57600\n", "line 1: the port name"},
        {"a port named twice", sound + sound, "line 2: the port is named twice"},
        {"the last line cut short", sound + kUno + " STK500 576", "line 2 is cut short"},
        {"binary junk",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\x83\xff\n",
                     13),
         "line 1:"},
        {"a terminal rate without its mark", "/dev/ttyACM0\\x00/app.hex STK500 9600\n",
         "line 1: a terminal rate without its mark"},
        {"a terminal rate without its port", "\\x00/app.hex terminal 9600\n",
         "line 1: the terminal rate's port and program"},
        {"a terminal rate named twice",
         "/dev/ttyACM0\\x00/app.hex terminal 9600\n/dev/ttyACM0\\x00/app.hex terminal 9600\n",
         "line 2: the port is named twice"},
        {"one huge line", std::string(1 << 20, 'a') + "\n", "larger than"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::create_directories(Folder());
        Spit(File(), c.text);

        SearchAnswer answer;
        std::string note;
        EXPECT_FALSE(SearchMemoryLookUp(kMega, &answer, &note));
        EXPECT_EQ(note.find("Ignoring the remembered search answers in '" + File() + "': "), 0u)
            << note;
        EXPECT_TRUE(Contains(note, c.fault)) << note;
        EXPECT_FALSE(Contains(note, "\n"));

        Remember(kUno, "STK500", 57600);
        EXPECT_EQ(ReadText(File()), kUno + " STK500 57600\n");
        EXPECT_EQ(LookUp(kUno), "STK500 57600");
    }
}

// Something else in the file's place is noted, not read: a pipe would otherwise stall the
// search until something wrote to it.
TEST_F(SearchMemoryTest, SomethingElseInTheFilesPlaceIsNotRead)
{
    fs::create_directories(Folder());
    ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
    SearchAnswer answer;
    std::string note;
    EXPECT_FALSE(SearchMemoryLookUp(kUno, &answer, &note));
    EXPECT_TRUE(Contains(note, "not a regular file")) << note;
    Remember(kUno, "STK500", 57600);
    EXPECT_EQ(LookUp(kUno), "STK500 57600");

    fs::remove(File());
    fs::create_directory(File());
    EXPECT_FALSE(SearchMemoryLookUp(kUno, &answer, &note));
    EXPECT_NE(note, "");
    std::string reason;
    EXPECT_FALSE(SearchMemoryRemember(kUno, SearchAnswer{"STK500", 57600}, &reason));
    EXPECT_EQ(reason, "Cannot write '" + File() + "': " + strerror(EISDIR));
}

// A write that cannot be finished leaves the old file whole and no temporary beside it, and
// says why without printing anything.
TEST_F(SearchMemoryTest, AFailedWriteLeavesTheOldFile)
{
    Remember(kUno, "STK500", 57600);
    const std::string old = ReadText(File());
    StderrCapture stderrCapture;
    testing::internal::CaptureStdout();
    std::string reason;

    {
        // The new text is longer than the limit: the write stops part way, as on a full disk.
        FileSizeLimit limit(old.size() + 8);
        ASSERT_TRUE(limit.active());
        EXPECT_FALSE(SearchMemoryRemember(kMega, SearchAnswer{"STK500v2", 115200}, &reason));
    }
    EXPECT_EQ(reason, "Cannot write '" + File() + "': " + strerror(EFBIG));

    // Root writes into a read-only folder regardless; for anyone else it is the usual case.
    if (geteuid() != 0)
    {
        ASSERT_EQ(chmod(Folder().c_str(), 0500), 0);
        EXPECT_FALSE(SearchMemoryRemember(kMega, SearchAnswer{"STK500v2", 115200}, &reason));
        EXPECT_EQ(reason, "Cannot write '" + File() + "': " + strerror(EACCES));
        EXPECT_FALSE(SearchMemoryForget(kUno, &reason));
        chmod(Folder().c_str(), 0700);
    }

    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stderrCapture.text(), "");
    EXPECT_EQ(ReadText(File()), old);
    EXPECT_EQ(NamesIn(Folder()), kFolderNames) << "a temporary left";
}

// Only an absolute XDG_STATE_HOME counts; without one the folder is under HOME, and without
// HOME under the home folder the user database names. Missing folders are made private.
TEST(SearchMemoryFolder, ComesFromTheEnvironmentAndIsMadePrivate)
{
    TempDir dir;
    passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string fromHome = dir.path() + "/.local/state/tarvik/search";
    struct Case
    {
        const char* name;
        std::optional<std::string> state;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"absolute XDG_STATE_HOME", dir.at("state"), dir.path(),
         dir.at("state") + "/tarvik/search"},
        {"relative XDG_STATE_HOME", std::string("state"), dir.path(), fromHome},
        {"empty XDG_STATE_HOME", std::string(""), dir.path(), fromHome},
        {"no XDG_STATE_HOME", std::nullopt, dir.path(), fromHome},
        {"no HOME either", std::nullopt, std::nullopt,
         std::string(user->pw_dir) + "/.local/state/tarvik/search"},
        {"a relative HOME", std::nullopt, std::string("home"),
         std::string(user->pw_dir) + "/.local/state/tarvik/search"},
    };
    for (const Case& c : cases)
    {
        EnvSetting state("XDG_STATE_HOME", c.state);
        EnvSetting home("HOME", c.home);
        EXPECT_EQ(SearchMemoryPath(), c.expected) << c.name;
    }

    EnvSetting state("XDG_STATE_HOME", std::nullopt);
    EnvSetting home("HOME", dir.path());
    std::string reason;
    ASSERT_TRUE(SearchMemoryRemember(kUno, SearchAnswer{"STK500", 57600}, &reason)) << reason;
    EXPECT_EQ(ReadText(fromHome), kUno + " STK500 57600\n");
    for (const char* made : {"/.local", "/.local/state", "/.local/state/tarvik"})
    {
        struct stat st;
        ASSERT_EQ(stat((dir.path() + made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    struct stat st;
    ASSERT_EQ(stat(fromHome.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// A state folder that cannot be made (a file stands where it would be) fails the same way.
TEST(SearchMemoryFolder, AFolderThatCannotBeMadeFailsQuietly)
{
    TempDir dir;
    std::string blocker = dir.file("state", "not a folder\n");
    EnvSetting state("XDG_STATE_HOME", blocker);
    std::string reason;
    EXPECT_FALSE(SearchMemoryRemember(kUno, SearchAnswer{"STK500", 57600}, &reason));
    EXPECT_EQ(reason, "Cannot write '" + blocker + "/tarvik/search': " + strerror(ENOTDIR));
    SearchAnswer answer;
    std::string note;
    EXPECT_FALSE(SearchMemoryLookUp(kUno, &answer, &note));
    EXPECT_EQ(ReadText(blocker), "not a folder\n");
}

} // namespace
