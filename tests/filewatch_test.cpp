// The watch on the program file, on real files in a temporary folder, driven as the reader
// thread drives it: wait on its descriptor for as long as it asks, hand it the events, and ask
// for a settled change. Each scenario is a row of steps, each step something a user or a build
// does to the files and what the watch must say about it within a deadline; after every step
// the watch must stay silent for a while (a version counts once) without spinning.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileWatch.h"
#include "TarvikProcess.h"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for any settled change, with room for a loaded machine.
const int kChangeMs = 4000;
// A rename onto the file is handed out without the settle time (200 ms, then a second look).
const int kRenameMs = 150;
// Longer than it takes to hand out a change, so that one reported twice, or where nothing
// changed, shows: two settle looks with events, two looks 500 ms apart without.
const int kQuietEventsMs = 600;
const int kQuietLookingMs = 1100;

// A failed call is recorded with ADD_FAILURE, which does not stop the step or the test, so later
// calls still run. The reason comes from errno, so `ok` has to be the result of the system call
// just made.
void Check(bool ok, const std::string& what)
{
    if (!ok)
    {
        ADD_FAILURE() << what << ": " << strerror(errno);
    }
}

// The files of one scenario, by paths relative to its temporary folder.
class Files
{
  public:
    // Paths are built from the temporary folder, because the test never changes its working
    // directory. Link targets do not pass through here; see link().
    std::string at(const std::string& name) const { return m_dir.path() + "/" + name; }

    // O_TRUNC keeps an existing file's inode, so this rewrites it in place: it is empty after the
    // open and filled by the write. `mode` counts only when the open creates the file, and the
    // umask is taken off it.
    void write(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        Check(fd >= 0, "open " + name);
        Check(::write(fd, text.data(), text.size()) == ssize_t(text.size()), "write " + name);
        close(fd);
    }
    // The new version is complete under a neighbouring name before it replaces the old one in one
    // move, so `name` is never missing or half written. The writes to the .tmp file happen in the
    // same folder and must not count as a version of their own.
    void renameOnto(const std::string& name, const std::string& text)
    {
        write(name + ".tmp", text);
        rename(name + ".tmp", name);
    }
    // Works for folders as well as files. Both names lie in the one temporary folder.
    void rename(const std::string& from, const std::string& to)
    {
        Check(::rename(at(from).c_str(), at(to).c_str()) == 0, "rename " + from + " " + to);
    }
    // Removing a file that is not there fails the test, whereas removeAll() accepts a missing path
    // and makeFolders() an existing folder; those two throw on a real error.
    void remove(const std::string& name) { Check(unlink(at(name).c_str()) == 0, "rm " + name); }
    void removeAll(const std::string& name) { fs::remove_all(at(name)); }
    void makeFolders(const std::string& name) { fs::create_directories(at(name)); }
    void chmod(const std::string& name, mode_t mode)
    {
        Check(::chmod(at(name).c_str(), mode) == 0, "chmod " + name);
    }
    // As `ln -sfn`: the old link goes, then the new one comes.
    void link(const std::string& name, const std::string& target)
    {
        // The result is ignored because the first link of a scenario has no predecessor. Without
        // the unlink, symlink() would fail with EEXIST on the second one. Between the two calls
        // the name does not exist.
        unlink(at(name).c_str());
        // The target is stored as given, without at(), so a relative one is resolved from the
        // folder that holds the link: stage/link.hex needs "../build/app.hex" to reach
        // build/app.hex.
        Check(symlink(target.c_str(), at(name).c_str()) == 0, "ln -s " + target + " " + name);
    }
    // rename() moves the link itself, not the file it points to, so the name goes from the old
    // target to the new one without a moment in which it is missing.
    void linkByRename(const std::string& name, const std::string& target)
    {
        link(name + ".tmp", target);
        rename(name + ".tmp", name);
    }

    // A writer that keeps the file open between steps.
    void openHeld(const std::string& name)
    {
        // The open already empties the file. There is room for one held descriptor, so closeHeld()
        // has to come before another openHeld().
        m_held = open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        Check(m_held >= 0, "open " + name);
    }
    // Each write continues at the descriptor's offset: "first half\n" (11 bytes) and then "second
    // half\n" (12 bytes) leave a file of 23 bytes.
    void writeHeld(const std::string& text)
    {
        Check(::write(m_held, text.data(), text.size()) == ssize_t(text.size()), "write");
    }
    void closeHeld()
    {
        close(m_held);
        // Marks the descriptor as gone, so that the destructor does not close the same number a
        // second time.
        m_held = -1;
    }
    // A failed ASSERT leaves the test between openHeld() and closeHeld(). The descriptor is then
    // closed here, before the member m_dir is destroyed.
    ~Files()
    {
        if (m_held >= 0)
        {
            close(m_held);
        }
    }

  private:
    TempDir m_dir;
    int m_held = -1;
};

enum class Expect
{
    Nothing,
    Change,
    ChangeAtOnce // a rename onto the file: no settle time (with events)
};

// Steps build on the files the earlier ones left, so their order matters. `act` runs to its end
// before the watch is driven again, so several operations in one step are seen together and must
// give at most one change.
struct Step
{
    const char* what;
    std::function<void(Files&)> act;
    Expect expect;
};

// `setup` runs before the watch starts, so the version it writes is the known one and not a
// change. `watched` is relative to the temporary folder and need not exist yet.
struct Scenario
{
    const char* name;
    std::function<void(Files&)> setup;
    const char* watched;
    std::vector<Step> steps;
    bool alsoByLooking; // what the watch must make of it needs no events
};

void BuildWithApp(Files& f)
{
    f.makeFolders("build");
    f.write("build/app.hex", "version 1\n");
}

const std::vector<Scenario> kScenarios = {
    {"WrittenInPlace",
     BuildWithApp,
     "build/app.hex",
     {
         {"written in place", [](Files& f) { f.write("build/app.hex", "version 2\n"); },
          Expect::Change},
         {"written again", [](Files& f) { f.write("build/app.hex", "version 3 is longer\n"); },
          Expect::Change},
         {"opened for writing, closed unwritten",
          [](Files& f) { close(open(f.at("build/app.hex").c_str(), O_WRONLY)); }, Expect::Nothing},
     },
     true},
    {"RenamedOnto",
     BuildWithApp,
     "build/app.hex",
     {
         {"renamed onto", [](Files& f) { f.renameOnto("build/app.hex", "version 2\n"); },
          Expect::ChangeAtOnce},
         {"renamed onto again", [](Files& f) { f.renameOnto("build/app.hex", "version 3\n"); },
          Expect::ChangeAtOnce},
     },
     true},
    {"WrittenUnreadableThenMadeReadable",
     BuildWithApp,
     "build/app.hex",
     {
         {"written anew with mode 000",
          [](Files& f)
          {
              // Without the removal the open would reuse the existing file and ignore the mode
              // 000. The descriptor that creates the file can still write to it, whatever the
              // mode.
              f.remove("build/app.hex");
              f.write("build/app.hex", "version 2\n", 0);
          },
          Expect::Change},
         {"chmod a+r", [](Files& f) { f.chmod("build/app.hex", 0444); }, Expect::Change},
         {"chmod to the mode it has", [](Files& f) { f.chmod("build/app.hex", 0444); },
          Expect::Nothing},
     },
     true},
    {"RemovedAndWrittenAgain",
     BuildWithApp,
     "build/app.hex",
     {
         {"removed", [](Files& f) { f.remove("build/app.hex"); }, Expect::Nothing},
         {"written again", [](Files& f) { f.write("build/app.hex", "version 2\n"); },
          Expect::Change},
     },
     false},
    {"FolderDeletedAndMadeAgain",
     BuildWithApp,
     "build/app.hex",
     {
         {"rm -rf build && mkdir build && write",
          [](Files& f)
          {
              // The folder comes back under its old name but is a new one, so whatever was tied to
              // the old folder hears nothing from it. The next step writes there to show that the
              // watch has moved along.
              f.removeAll("build");
              f.makeFolders("build");
              f.write("build/app.hex", "version 2\n");
          },
          Expect::Change},
         {"written in the new folder", [](Files& f) { f.write("build/app.hex", "version 3\n"); },
          Expect::Change},
         {"rm -rf build", [](Files& f) { f.removeAll("build"); }, Expect::Nothing},
         {"mkdir build", [](Files& f) { f.makeFolders("build"); }, Expect::Nothing},
         {"written", [](Files& f) { f.write("build/app.hex", "version 4\n"); }, Expect::Change},
         {"renamed onto", [](Files& f) { f.renameOnto("build/app.hex", "version 5\n"); },
          Expect::ChangeAtOnce},
     },
     true},
    {"NestedFoldersDeletedAndMadeAgain",
     [](Files& f)
     {
         // Two levels vanish in the first step, so the watch has to find its way back through both
         // of them as they reappear.
         f.makeFolders("out/bin");
         f.write("out/bin/app.hex", "version 1\n");
     },
     "out/bin/app.hex",
     {
         {"rm -rf out", [](Files& f) { f.removeAll("out"); }, Expect::Nothing},
         {"mkdir -p out/bin", [](Files& f) { f.makeFolders("out/bin"); }, Expect::Nothing},
         {"written", [](Files& f) { f.write("out/bin/app.hex", "version 2\n"); }, Expect::Change},
         {"written again", [](Files& f) { f.write("out/bin/app.hex", "version 3\n"); },
          Expect::Change},
     },
     false},
    {"FolderMissingAtTheStart",
     [](Files&) {},
     "build/app.hex",
     {
         {"mkdir build", [](Files& f) { f.makeFolders("build"); }, Expect::Nothing},
         {"written", [](Files& f) { f.write("build/app.hex", "version 1\n"); }, Expect::Change},
     },
     false},
    {"FolderRenamedAwayAndBack",
     BuildWithApp,
     "build/app.hex",
     {
         {"mv build build.old", [](Files& f) { f.rename("build", "build.old"); }, Expect::Nothing},
         {"written where the folder went",
          [](Files& f) { f.write("build.old/app.hex", "version 2\n"); }, Expect::Nothing},
         {"mv build.old build", [](Files& f) { f.rename("build.old", "build"); }, Expect::Change},
         {"written in place", [](Files& f) { f.write("build/app.hex", "version 3\n"); },
          Expect::Change},
         {"renamed away and back unchanged",
          [](Files& f)
          {
              // The path disappears and returns with the same file in the same version, which must
              // not be taken for a new one.
              f.rename("build", "build.old");
              f.rename("build.old", "build");
          },
          Expect::Nothing},
         {"written again", [](Files& f) { f.write("build/app.hex", "version 4\n"); },
          Expect::Change},
     },
     true},
    {"SymlinkTargetWritten",
     [](Files& f)
     {
         // The link lies in the top folder and its target in build, so writes to the target happen
         // in a different folder from the one that holds the watched name.
         BuildWithApp(f);
         f.link("current.hex", "build/app.hex");
     },
     "current.hex",
     {
         {"target written", [](Files& f) { f.write("build/app.hex", "version 2\n"); },
          Expect::Change},
         {"renamed onto the target", [](Files& f) { f.renameOnto("build/app.hex", "version 3\n"); },
          Expect::ChangeAtOnce},
         {"the target's folder deleted and made again",
          [](Files& f)
          {
              // The link is not touched: it dangles until the last line gives it a target again.
              f.removeAll("build");
              f.makeFolders("build");
              f.write("build/app.hex", "version 4\n");
          },
          Expect::Change},
     },
     false},
    {"SymlinkRepointed",
     [](Files& f)
     {
         // Two targets, so that the steps can tell the file the link points to now from the one it
         // has left.
         f.makeFolders("build");
         f.write("build/a.hex", "version a\n");
         f.write("build/b.hex", "version b\n");
         f.link("current.hex", "build/a.hex");
     },
     "current.hex",
     {
         {"ln -sfn build/b.hex", [](Files& f) { f.link("current.hex", "build/b.hex"); },
          Expect::Change},
         {"the old target written", [](Files& f) { f.write("build/a.hex", "version a2\n"); },
          Expect::Nothing},
         {"the new target written", [](Files& f) { f.write("build/b.hex", "version b2\n"); },
          Expect::Change},
         {"re-pointed by a rename onto the link",
          [](Files& f) { f.linkByRename("current.hex", "build/a.hex"); }, Expect::ChangeAtOnce},
     },
     true},
    {"SymlinkChain",
     [](Files& f)
     {
         // The chain runs current.hex, stage/link.hex, build/app.hex, through three folders. A
         // change at any of its links or at its end can give the watched name a new version.
         BuildWithApp(f);
         f.write("build/other.hex", "version other\n");
         f.makeFolders("stage");
         f.link("stage/link.hex", "../build/app.hex");
         f.link("current.hex", "stage/link.hex");
     },
     "current.hex",
     {
         {"the end of the chain written", [](Files& f) { f.write("build/app.hex", "version 2\n"); },
          Expect::Change},
         {"the inner link re-pointed",
          [](Files& f) { f.link("stage/link.hex", "../build/other.hex"); }, Expect::Change},
         {"the new end written", [](Files& f) { f.write("build/other.hex", "version o2\n"); },
          Expect::Change},
         {"the old end written", [](Files& f) { f.write("build/app.hex", "version 3\n"); },
          Expect::Nothing},
     },
     false},
    {"WriterKeepsTheFileOpen",
     BuildWithApp,
     "build/app.hex",
     {
         {"half written, still open",
          [](Files& f)
          {
              // The open empties the file and the write adds the first half. The quiet check lasts
              // 600 ms, well inside the 2 s without writes after which a file still open counts as
              // done; those 2 s in turn fit into the 4000 ms allowed for the next step's change.
              f.openHeld("build/app.hex");
              f.writeHeld("first half\n");
          },
          Expect::Nothing},
         {"the rest written, still open (done after 2 s without writes)",
          [](Files& f) { f.writeHeld("second half\n"); }, Expect::Change},
         {"closed", [](Files& f) { f.closeHeld(); }, Expect::Nothing},
     },
     false},
};

// Drives the watch as the reader thread does for up to `ms`, or until it hands out a change.
// Gives the milliseconds the change took, or -1; counts the times the wait ended.
int Drive(FileWatch& watch, int ms, int* wakeups)
{
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::milliseconds(ms);
    for (;;)
    {
        Clock::time_point now = Clock::now();
        if (now >= end)
        {
            return -1;
        }
        // Rounded up, because a remainder of 0.4 ms cut down to 0 would make poll() return at
        // once, again and again, and the extra wakeups would look like a spinning watch.
        int left = int(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
        // Asked anew each round, since events and looks move the next one. A negative value means
        // that no look is due.
        int next = watch.NextLookMs();
        pollfd pfd = {watch.Fd(), POLLIN, 0};
        // With no descriptor, poll() on zero entries is a plain sleep. The timeout is the smaller
        // of the two waits: next 200 and left 600 give 200, next 200 and left 50 give 50. A
        // negative next gives left, as poll() would take it to mean waiting without end.
        int rc = poll(&pfd, watch.Fd() >= 0 ? 1 : 0, next < 0 || next > left ? left : next);
        ++*wakeups;
        if (rc > 0 && (pfd.revents & POLLIN))
        {
            watch.HandleEvents();
        }
        // Asked after timeouts too, not only after events: a change can settle merely because time
        // has passed. Events come first, so that the answer takes them into account.
        if (watch.TakeSettledChange())
        {
            return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                           .count());
        }
    }
}

struct Param
{
    Scenario scenario;
    FileWatch::Method method;
};

// GoogleTest finds this by its name and argument type and uses it to describe the parameter in its
// messages.
void PrintTo(const Param& param, std::ostream* out)
{
    *out << param.scenario.name
         << (param.method == FileWatch::Method::Events ? " with events" : " by looking");
}

class FileWatchScenario : public ::testing::TestWithParam<Param>
{
};

// Each step is acted out, then the watch is driven until it reports the expected change, then
// driven again through a quiet period. `files` is declared before `watch`, so the watch is
// destroyed while the folder is still there.
TEST_P(FileWatchScenario, EveryNewVersionCountsOnceAndNothingElseDoes)
{
    const Scenario& scenario = GetParam().scenario;
    FileWatch::Method method = GetParam().method;
    bool events = method == FileWatch::Method::Events;
    int quietMs = events ? kQuietEventsMs : kQuietLookingMs;
    Files files;
    scenario.setup(files);
    FileWatch watch;
    ASSERT_TRUE(watch.Start(files.at(scenario.watched).c_str(), method));
    // Shows which method is really in use: events come with a descriptor, looking has none. A
    // watch that fell back to looking would fail here instead of passing under the wrong name.
    ASSERT_EQ(events, watch.Fd() >= 0);

    for (const Step& step : scenario.steps)
    {
        SCOPED_TRACE(step.what);
        step.act(files);
        int wakeups = 0;
        if (step.expect != Expect::Nothing)
        {
            // The time starts after the step's own work is done. A missing change ends the
            // scenario, as later steps rely on this version having been handed out.
            int took = Drive(watch, kChangeMs, &wakeups);
            ASSERT_GE(took, 0) << "no change reported";
            // Only events can tell of a rename at once; looks 500 ms apart may well notice it
            // later than the 150 ms allowed.
            if (step.expect == Expect::ChangeAtOnce && events)
            {
                EXPECT_LT(took, kRenameMs) << "a rename waited for the settle time";
            }
        }
        // Starts over, so that the waits spent on the change do not count. The quiet period may
        // then take 600 / 100 + 3 = 9 wakeups with events and 1100 / 100 + 3 = 14 by looking.
        wakeups = 0;
        EXPECT_EQ(-1, Drive(watch, quietMs, &wakeups)) << "a change where none happened";
        // Settle looks come every 200 ms, looks without events every 500 ms.
        EXPECT_LE(wakeups, quietMs / 100 + 3) << "the watch spins";
    }
    // Left out for looking, which has no descriptor to wake it and so depends on timed looks even
    // when idle.
    if (events)
    {
        EXPECT_EQ(-1, watch.NextLookMs()) << "an idle watch must wait for events only";
    }
}

// Every scenario runs with events, and those marked alsoByLooking a second time without them. Each
// entry holds its own copy of the scenario.
std::vector<Param> Params()
{
    std::vector<Param> params;
    for (const Scenario& scenario : kScenarios)
    {
        params.push_back({scenario, FileWatch::Method::Events});
        if (scenario.alsoByLooking)
        {
            params.push_back({scenario, FileWatch::Method::Looking});
        }
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Files, FileWatchScenario, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& info)
                         {
                             // GoogleTest wants unique names of letters, digits and underscores
                             // here, so scenario names must keep to that. The suffix tells the two
                             // runs of one scenario apart.
                             return std::string(info.param.scenario.name) +
                                    (info.param.method == FileWatch::Method::Events ? "_Events"
                                                                                    : "_Looking");
                         });

} // namespace
