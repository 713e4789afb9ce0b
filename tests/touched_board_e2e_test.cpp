// Two simulated Leonardos on one hub, in one tree of sysfs and udev files that tarvik reads: the
// board touched is the board programmed, and the other is left as it was, whichever name its
// bootloader comes up under meanwhile; where nothing tells the two apart the run refuses rather
// than guess.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "LeonardoBoard.h"
#include "ProgramFiles.h"
#include "TarvikProcess.h"
#include "TextSearch.h"

#ifdef LEONARDO_BOARD_BINARY

namespace
{

const Millis kWait(30000);
const size_t kApplicationFlash = 0x7000;

Bytes Erased(const Bytes& program)
{
    Bytes flash = program;
    flash.resize(kApplicationFlash, 0xFF);
    return flash;
}

struct HubCase
{
    const char* name;
    const char* bootloaderA; // the name A's bootloader comes up under
    const char* bootloaderB;
    bool resetBFirst; // B's reset button pressed before A is touched, not once A has left
};

void PrintTo(const HubCase& hub, std::ostream* out)
{
    *out << hub.name;
}

const HubCase kHubs[] = {
    // B's bootloader as ttyACM0 while A's comes up as ttyACM1.
    {"BTakesTheNameASketchLeft", "ttyACM1", "ttyACM0", false},
    // B's as ttyACM1 before A's is back as ttyACM0.
    {"BComesUpBesideBeforeAIsBack", "ttyACM0", "ttyACM1", false},
    // B's waits in its bootloader for the name A's sketch holds, and takes it as A leaves.
    {"BWaitsForTheNameASketchHolds", "ttyACM1", "ttyACM0", true},
};

// A at 1-2.1 (ttyACM0, serial HIDPC7, 800 ms on and off the bus) and B at 1-2.3 (ttyACM2, no
// serial, 50 ms), the same sketch in both.
class Hub
{
  public:
    Hub(const HubCase& hub, int timeoutB = 0)
    {
        Bytes old = ProgramBytes(900, 0x4E);
        LeonardoOptions a;
        a.loadFlash = m_tree.file("old.bin", std::string(old.begin(), old.end()));
        a.tree = m_tree.path();
        a.usbPath = "1-2.1";
        a.serial = "HIDPC7";
        a.enumerateMs = 800;
        a.bootloaderName = hub.bootloaderA;
        LeonardoOptions b = a;
        b.usbPath = "1-2.3";
        b.serial = "";
        b.enumerateMs = 50;
        b.appName = "ttyACM2";
        b.bootloaderName = hub.bootloaderB;
        b.timeoutMs = timeoutB;
        m_a = std::make_unique<LeonardoBoard>(LEONARDO_BOARD_BINARY, a);
        m_ready = m_a->waitReady();
        m_b = std::make_unique<LeonardoBoard>(LEONARDO_BOARD_BINARY, b);
        m_ready = m_ready && m_b->waitReady();
        m_old = Erased(old);
    }

    bool ready() const { return m_ready; }
    LeonardoBoard& a() { return *m_a; }
    LeonardoBoard& b() { return *m_b; }
    const TempDir& tree() const { return m_tree; }
    const Bytes& old() const { return m_old; }

    // B's bootloader comes up while A is on its way to its own: B's reset button is pressed
    // before A is touched, or once A's sketch has left the bus.
    void resetBBeforeTheTouch(const HubCase& hub)
    {
        if (hub.resetBFirst)
        {
            m_b->pressReset();
            ASSERT_TRUE(WaitForLinkGone(m_b->appLink(), kWait));
        }
    }
    void resetBAsATouched(const HubCase& hub)
    {
        if (!hub.resetBFirst)
        {
            ASSERT_TRUE(WaitForLinkGone(m_a->appLink(), kWait));
            m_b->pressReset();
        }
    }

  private:
    TempDir m_tree;
    std::unique_ptr<LeonardoBoard> m_a;
    std::unique_ptr<LeonardoBoard> m_b;
    bool m_ready = false;
    Bytes m_old;
};

class TouchedBoard : public ::testing::TestWithParam<HubCase>
{
};

// The port that comes up first is B's, under a name A's port had or a new one; it is passed over
// (-v says why), and A's is programmed. B's flash is as it was.
TEST_P(TouchedBoard, IsTheBoardProgrammedAndTheOtherIsLeftAlone)
{
    const HubCase& hub = GetParam();
    Hub boards(hub);
    ASSERT_TRUE(boards.ready());
    TreeRoots roots(boards.tree().path());
    Bytes program = ProgramBytes(4096, 0x5A);
    std::string file = boards.tree().file("app.hex", IntelHex(0, program));
    boards.resetBBeforeTheTouch(hub);
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "-v", "-p", boards.a().appLink(), file},
                         TarvikProcess::Input::DevNull);
    boards.resetBAsATouched(hub);
    ExitInfo exit = tarvik.wait(kWait);
    EXPECT_TRUE(exit.exited && exit.code == 0) << tarvik.out();

    std::string out = tarvik.out();
    EXPECT_EQ(Occurrences(out, "Passed over '" + boards.b().bootloaderLink() +
                                   "': it is the USB device at 1-2.3, not the board at 1-2.1\n"),
              1u)
        << out;
    EXPECT_EQ(Contains(out, "The bootloader came up as " + boards.a().bootloaderLink() + "\n"),
              boards.a().bootloaderLink() != boards.a().appLink())
        << out;
    EXPECT_FALSE(Contains(out, "by its name alone")) << out;
    Bytes flashA;
    Bytes flashB;
    ASSERT_TRUE(boards.a().stop(flashA).finished);
    ASSERT_TRUE(boards.b().stop(flashB).finished);
    EXPECT_TRUE(flashA == Erased(program));
    EXPECT_TRUE(flashB == boards.old());
}

INSTANTIATE_TEST_SUITE_P(Hub, TouchedBoard, ::testing::ValuesIn(kHubs),
                         [](const auto& info) { return std::string(info.param.name); });

struct BackCase
{
    const char* name;
    HubCase hub;
    bool resetBAsAIsLeaving; // B's reset pressed as A's bootloader is told to leave, not as A
                             // is touched
};

void PrintTo(const BackCase& back, std::ostream* out)
{
    *out << back.name;
}

class TouchedBoardBack : public ::testing::TestWithParam<BackCase>
{
};

// After the download the name A's sketch left is B's bootloader's, until B's times out: taken
// while A was touched, or as A's bootloader leaves (B's, 50 ms on the bus, is there before A's
// sketch, 800 ms). The run passes it over and waits for A's sketch, at A's place on the bus, and
// shows its new program.
TEST_P(TouchedBoardBack, ItsSketchIsFollowedBackPastTheOtherBoardsBootloader)
{
    const BackCase& back = GetParam();
    Hub boards(back.hub, 2000);
    ASSERT_TRUE(boards.ready());
    TreeRoots roots(boards.tree().path());
    Bytes program = ProgramBytes(2048, 0x61);
    std::string file = boards.tree().file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--reset", "-v", "-p", boards.a().appLink(), file});
    size_t at = 0;
    if (!back.resetBAsAIsLeaving)
        boards.resetBAsATouched(back.hub);
    ASSERT_TRUE(tarvik.waitForOutputAfter("Starting...", &at, kWait)) << tarvik.out();
    if (back.resetBAsAIsLeaving)
        boards.b().pressReset();
    ASSERT_TRUE(
        tarvik.waitForOutputAfter("The port '" + boards.a().appLink() + "' is back\n", &at, kWait))
        << tarvik.out();
    EXPECT_TRUE(tarvik.waitForOutputAfter(Green(LeonardoProofLine(Erased(program))), &at, kWait))
        << tarvik.out();
    std::string out = tarvik.out();
    EXPECT_EQ(Occurrences(out, "Passed over '" + boards.b().bootloaderLink() +
                                   "': it is the USB device at 1-2.3, not the board at 1-2.1\n"),
              1u)
        << out;
    EXPECT_FALSE(Contains(out, "ERROR")) << out;
    tarvik.signal(SIGTERM);
    tarvik.wait(kWait);
}

INSTANTIATE_TEST_SUITE_P(Hub, TouchedBoardBack,
                         ::testing::Values(BackCase{"BsBootloaderCameAsATouched", kHubs[0], false},
                                           BackCase{"BsBootloaderComesAsALeaves",
                                                    {"", "ttyACM0", "ttyACM0", false},
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AtOnceCase
{
    const char* name;
    HubCase hub;
    bool readsTheTree;
};

void PrintTo(const AtOnceCase& c, std::ostream* out)
{
    *out << c.name;
}

class TwoPortsAtOnce : public ::testing::TestWithParam<AtOnceCase>
{
};

// Both bootloaders are up by the time the run looks again (it was held up: a loaded machine).
// Through the tree, A's is the one at A's place, also where it came back under the old name and
// the run never saw that name gone; where the tree is not read, nothing tells the two apart, and
// the run refuses with one line that names both, writing to neither.
TEST_P(TwoPortsAtOnce, AreToldApartOrRefused)
{
    const AtOnceCase& c = GetParam();
    Hub boards(c.hub);
    ASSERT_TRUE(boards.ready());
    std::unique_ptr<TreeRoots> roots;
    if (c.readsTheTree)
        roots = std::make_unique<TreeRoots>(boards.tree().path());
    Bytes program = ProgramBytes(1024, 0x33);
    std::string file = boards.tree().file("app.hex", IntelHex(0, program));
    TarvikProcess tarvik({"--avr109", "--reset", "--exit", "-p", boards.a().appLink(), file},
                         TarvikProcess::Input::DevNull);
    ASSERT_TRUE(WaitForLinkGone(boards.a().appLink(), kWait));
    tarvik.signal(SIGSTOP);
    boards.b().pressReset();
    EXPECT_TRUE(WaitForLink(boards.a().bootloaderLink(), kWait));
    EXPECT_TRUE(WaitForLink(boards.b().bootloaderLink(), kWait));
    tarvik.signal(SIGCONT);
    ExitInfo exit = tarvik.wait(kWait);

    std::string out = tarvik.out();
    Bytes flashA;
    Bytes flashB;
    ASSERT_TRUE(boards.a().stop(flashA).finished);
    ASSERT_TRUE(boards.b().stop(flashB).finished);
    EXPECT_TRUE(flashB == boards.old());
    if (c.readsTheTree)
    {
        EXPECT_TRUE(exit.exited && exit.code == 0) << out;
        EXPECT_TRUE(flashA == Erased(program));
        return;
    }
    EXPECT_TRUE(exit.exited && exit.code == 1) << out;
    EXPECT_TRUE(Contains(out, "ERROR: Two ports came up after the 1200-baud touch of '" +
                                  boards.a().appLink() + "', '" + boards.a().bootloaderLink() +
                                  "' and '" + boards.b().bootloaderLink() +
                                  "', and nothing tells which is its bootloader's: nothing was "
                                  "written"))
        << out;
    EXPECT_EQ(Occurrences(out, "ERROR"), 1u) << out;
    EXPECT_TRUE(flashA == boards.old());
}

INSTANTIATE_TEST_SUITE_P(
    Hub, TwoPortsAtOnce,
    ::testing::Values(
        // A's bootloader back as ttyACM0, B's beside it as ttyACM1.
        AtOnceCase{"ThroughTheTree", kHubs[1], true},
        // Both under new names, so that neither is told by its name coming back.
        AtOnceCase{"WithoutTheTree", {"", "ttyACM1", "ttyACM3", false}, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

#endif
