#include "ResetStrategy.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "BoardContext.h"
#include "BoardLog.h"
#include "Clock.h"
#include "Log.h"
#include "Options.h"
#include "PortFollow.h"
#include "ResetLine.h"
#include "SerialPort.h"

namespace
{

// A board with an auto-reset circuit: its modem lines pulsed, or, on a port without them, the
// port opened again (a board that resets as its port opens). At the start of the run the port
// has just been opened, which has reset such a board already.
class ModemLineReset : public ResetStrategy
{
  public:
    ModemLineReset(BoardContext& board, const AskWindow& window)
        : m_board(board), m_reopenAtFirst(window.reopenAtFirstBegin)
    {
    }

    Step Reset() override
    {
        BoardReset reset = ResetBoard(m_board.port, m_board.log, m_begun || m_reopenAtFirst);
        m_begun = true;
        m_pulsed = reset == BoardReset::Pulsed;
        return reset == BoardReset::Lost ? Step::Failed : Step::Ready;
    }

    bool CanResetAgain() const override { return m_pulsed; }
    bool ResetAgain() override { return m_pulsed && PulseResetLine(m_board.port.Fd()); }

  private:
    BoardContext& m_board;
    bool m_reopenAtFirst;
    bool m_begun = false;
    bool m_pulsed = false;
};

// How often the port is looked for while the board is between its ports.
const uint32_t kLookMs = 20;
// The application's USB code resets the chip 120 ms after the touch; a port that has not gone
// by this time belongs to no such board.
const uint32_t kGoneMs = 1000;
// Caterina leaves 8 s after it starts unless a block command comes, and its application's port
// then comes back. With the run's default wait, the bootloader's port is awaited for less than
// that from the touch: a port that another program (a modem manager's probe) keeps out of
// reach until then would otherwise be followed by the sketch's, within the window.
const uint32_t kDefaultBootloaderWindowMs = 7500;
// How long the application's port may take to come back: the bootloader's 8 s timeout, where it
// did not take the leave command (after a failure), then the chip's start and the host's
// enumeration.
const uint32_t kApplicationBackMs = 18000;
// The rate of the touch: the sketch's USB code resets into the bootloader when its port is
// closed at this rate.
const uint32_t kTouchRate = 1200;

// The character device `path` leads to; 0 for none.
dev_t DeviceAt(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// A 32u4 board: the 1200-baud touch makes the sketch's USB code reset the chip into its
// bootloader; the application's port leaves the bus and the bootloader's comes up (under the
// same name, or another beside it or under /dev/serial/by-id), which the line moves to. After the
// download, good or bad, the application's port comes back under the name given. Only the
// touched board's ports are taken: the USB device behind each port that comes up must sit where
// the touched board sits on the bus.
class UsbTouchReset : public ResetStrategy
{
  public:
    UsbTouchReset(BoardContext& board, const AskWindow& window) : m_board(board), m_window(window)
    {
    }

    Step Reset() override;
    bool Moved() const override { return m_moved || m_leftNamedPort; }
    bool FollowsTheBoard() const override { return true; }
    Step Look() override;
    int64_t TimerLeftMs() const override { return m_timer.LeftMs(); }
    Step FollowBack(bool bootloaderAnswered) override;
    void ReturnToNamedPort() override;
    const char* Awaiting() const override
    {
        return m_following == Following::Bootloader ? "the bootloader's port"
                                                    : "the application's port";
    }

  private:
    enum class Following
    {
        Nothing,
        Application, // after the download, or before a touch of a port that is away
        Bootloader,
    };

    void NoteNamedPort();
    bool ApplicationAway() const;
    bool OnTheApplicationsPort() const;
    Step Touch();
    bool TouchAgainLater(const PortOpenFailure& failure);
    Step AwaitBootloader();
    Step FollowApplication(bool touchOnceBack);
    PortFollow::Look LookOnce();
    void NoteTakenByName(const PortFollow::Look& look);
    Step LookForBootloader();
    Step TakeBootloadersPort(const std::string& port);
    Step TwoPorts(const PortFollow::Look& look);
    Step BootloaderNotFound();
    Step LookForApplication();
    Step ApplicationNotBack();
    Step Stop(Step step);

    BoardContext& m_board;
    AskWindow m_window;
    Following m_following = Following::Nothing;
    Deadline m_timer;
    bool m_moved = false;         // the line is on the bootloader's port
    bool m_leftNamedPort = false; // the touched board's application port has gone
    bool m_touchOnceBack = false; // the application's port is awaited for a touch
    bool m_touchAgain = false;    // ... and is back, but refused the touch a moment ago

    // The port as named on the command line; the board's USB device, as it was on that port
    // before the touch.
    std::string m_namedPort;
    UsbDevice m_boardDevice;
    PortFollow m_follow;
    uint64_t m_lookUntil = 0;
    uint64_t m_goneBy = 0;
    uint32_t m_windowMs = 0;
    std::string m_lastTried;
    PortOpenFailure m_lastFailure;
    bool m_saidByNameAlone = false;
    bool m_saidWaitingOn = false;
};

ResetStrategy::Step UsbTouchReset::Stop(Step step)
{
    m_following = Following::Nothing;
    m_timer.Cancel();
    return step;
}

// The port as named on the command line, the first time the board is reset or followed: the
// name the application's port comes back under for the whole run.
void UsbTouchReset::NoteNamedPort()
{
    if (m_namedPort.empty())
    {
        m_namedPort = m_board.port.Path();
    }
}

// The application's port is not there to be touched: the board is between its ports (its
// bootloader has the name, or nothing has), as when a download begins while the board of the
// last one is still on its way back.
bool UsbTouchReset::ApplicationAway() const
{
    return DeviceAt(m_namedPort) == 0 || UsbDeviceAt(m_namedPort).isBootloader;
}

// The line is on the port named, and that is no bootloader's: the application's.
bool UsbTouchReset::OnTheApplicationsPort() const
{
    struct stat line;
    if (m_board.port.IsDetached() || fstat(m_board.port.Fd(), &line) != 0)
    {
        return false;
    }
    dev_t named = DeviceAt(m_namedPort);
    return named != 0 && named == line.st_rdev && !UsbDeviceAt(m_namedPort).isBootloader;
}

ResetStrategy::Step UsbTouchReset::Reset()
{
    NoteNamedPort();
    m_moved = false;
    m_leftNamedPort = false;
    if (ApplicationAway())
    {
        // A port that is away is never touched: its name may be another device's by now.
        m_board.port.Detach();
        return FollowApplication(true);
    }
    return Touch();
}

ResetStrategy::Step UsbTouchReset::Touch()
{
    // The board touched is the one on the port named now; the ports that come up are its only
    // where they sit where it does.
    m_boardDevice = UsbDeviceAt(m_namedPort);
    m_follow.Begin(m_namedPort, PortFollow::Wanted::Bootloader, m_boardDevice);
    // The device must see its last close: the line lets go of it first.
    m_board.port.Detach();
    PortOpenFailure failure;
    if (!SerialPort::TouchPath(m_namedPort.c_str(), kTouchRate, &failure))
    {
        if (TouchAgainLater(failure))
        {
            return Step::Waiting;
        }
        m_board.log.Error("The 1200-baud touch of '%s' failed: %s\n", m_namedPort.c_str(),
                          DescribeOpenFailure(failure).c_str());
        ReturnToNamedPort();
        return Stop(Step::Failed);
    }
    m_touchOnceBack = false;
    m_touchAgain = false;
    return AwaitBootloader();
}

ResetStrategy::Step UsbTouchReset::AwaitBootloader()
{
    uint64_t now = NowMs();
    m_windowMs = m_window.windowMs != 0       ? m_window.windowMs
                 : !m_board.options.waitGiven ? kDefaultBootloaderWindowMs
                                              : m_board.options.waitMs;
    m_goneBy = now + kGoneMs;
    m_lookUntil = now + m_windowMs;
    m_lastTried.clear();
    m_lastFailure = PortOpenFailure();
    m_following = Following::Bootloader;
    m_timer.Arm(kLookMs);
    return Step::Waiting;
}

// A port that has just come back may refuse an open for a moment (udev sets its group, a modem
// manager probes it): while the application's port is awaited for the touch, the touch is tried
// again until the window is over.
bool UsbTouchReset::TouchAgainLater(const PortOpenFailure& failure)
{
    bool passing = failure.error == EBUSY || failure.error == EACCES;
    if (!m_touchOnceBack || !passing || NowMs() >= m_lookUntil)
    {
        return false;
    }
    m_touchAgain = true;
    m_following = Following::Application;
    m_timer.Arm(kLookMs);
    return true;
}

ResetStrategy::Step UsbTouchReset::Look()
{
    if (!m_timer.Passed())
    {
        return Step::Waiting;
    }
    switch (m_following)
    {
    case Following::Bootloader:
        return LookForBootloader();
    case Following::Application:
        return LookForApplication();
    case Following::Nothing:
        break;
    }
    return Step::Ready;
}

// One look, with the ports passed over said under -v.
PortFollow::Look UsbTouchReset::LookOnce()
{
    PortFollow::Look look = m_follow.LookOnce();
    if (gVerbose)
    {
        for (const std::string& line : look.passedOver)
        {
            m_board.log.Print("%s\n", line.c_str());
        }
    }
    return look;
}

// Where nothing tells the devices apart the port is taken by its name, as the only thing to go
// by; the run says so once.
void UsbTouchReset::NoteTakenByName(const PortFollow::Look& look)
{
    if (!look.byNameAlone || m_saidByNameAlone)
    {
        return;
    }
    m_saidByNameAlone = true;
    m_board.log.Print("The port '%s' shows no USB device, so nothing tells its board's ports from "
                      "another board's: '%s' is taken by its name alone\n",
                      m_namedPort.c_str(), look.port.c_str());
}

ResetStrategy::Step UsbTouchReset::LookForBootloader()
{
    PortFollow::Look look = LookOnce();
    if (m_follow.WentAway())
    {
        m_leftNamedPort = true;
    }
    if (look.outcome == PortFollow::Look::Outcome::TwoPorts)
    {
        return TwoPorts(look);
    }
    if (look.outcome == PortFollow::Look::Outcome::Found)
    {
        NoteTakenByName(look);
        Step step = TakeBootloadersPort(look.port);
        if (step != Step::Waiting)
        {
            return step;
        }
    }
    uint64_t now = NowMs();
    if (now >= m_lookUntil || (!m_follow.WentAway() && now >= m_goneBy))
    {
        return BootloaderNotFound();
    }
    m_timer.Arm(kLookMs);
    return Step::Waiting;
}

ResetStrategy::Step UsbTouchReset::TakeBootloadersPort(const std::string& port)
{
    PortOpenFailure failure;
    if (!m_board.port.MoveToPath(port.c_str(), &failure))
    {
        // udev sets the new node's group a moment after it appears, and a modem manager may
        // probe it first: try again until the window is over.
        m_lastTried = port;
        m_lastFailure = failure;
        return Step::Waiting;
    }
    m_moved = true;
    if (port != m_namedPort)
    {
        m_board.log.Print("The bootloader came up as %s\n", port.c_str());
    }
    // A program that has it open too (root gets past a modem manager's exclusive hold) takes
    // the bootloader's answers.
    m_board.port.WarnAboutOtherOpeners();
    return Stop(Step::Ready);
}

ResetStrategy::Step UsbTouchReset::TwoPorts(const PortFollow::Look& look)
{
    m_board.log.Error("Two ports came up after the 1200-baud touch of '%s', '%s' and '%s', and "
                      "nothing tells which is its bootloader's: nothing was written. Unplug the "
                      "other board, or give the bootloader's port without --reset\n",
                      m_namedPort.c_str(), look.port.c_str(), look.other.c_str());
    return Stop(Step::Failed);
}

ResetStrategy::Step UsbTouchReset::BootloaderNotFound()
{
    if (!m_window.reportSilence)
    {
        // A search goes on with the port as it was.
    }
    else if (!m_follow.WentAway())
    {
        m_board.log.Error("The port '%s' did not go away after the 1200-baud touch: no board "
                          "that resets into a USB bootloader (Leonardo, Micro, Pro Micro) is on "
                          "it\n",
                          m_namedPort.c_str());
    }
    else if (!m_lastTried.empty())
    {
        std::string why = DescribeOpenFailure(m_lastFailure);
        m_board.log.Error("The bootloader's port '%s' could not be opened within %.1f s after "
                          "the 1200-baud touch: %s\n",
                          m_lastTried.c_str(), m_windowMs / 1000.0, why.c_str());
    }
    else
    {
        m_board.log.Error(
            "No bootloader's port came up within %.1f s after the 1200-baud touch of '%s'. "
            "Check that the board runs a sketch with USB serial; if it does not, press its "
            "reset button twice and give the bootloader's port without --reset\n",
            m_windowMs / 1000.0, m_namedPort.c_str());
    }
    // A board that has gone comes back as its bootloader times out: the session follows it
    // back. A search tries its next protocol on the port named at once.
    if (!m_follow.WentAway() || !m_window.reportSilence)
    {
        ReturnToNamedPort();
    }
    return Stop(Step::Failed);
}

// The line goes back to the port named, where it can: a search that tries another protocol
// next, and a terminal, need it.
void UsbTouchReset::ReturnToNamedPort()
{
    if (m_namedPort.empty())
    {
        return;
    }
    PortOpenFailure failure;
    if (m_board.port.MoveToPath(m_namedPort.c_str(), &failure))
    {
        m_moved = false;
        m_leftNamedPort = false;
    }
}

// The bootloader leaves the bus once it has been told to (or its timeout ends it), whether the
// download touched the board or was given the bootloader's port: the application comes back
// under the name given.
ResetStrategy::Step UsbTouchReset::FollowBack(bool bootloaderAnswered)
{
    NoteNamedPort();
    if (!m_boardDevice.Known() && !m_board.port.IsDetached())
    {
        // The bootloader's own port was given: the application comes back where it sits.
        m_boardDevice = UsbDeviceAt(m_board.port.Path());
    }
    if (!bootloaderAnswered && OnTheApplicationsPort())
    {
        m_moved = false;
        m_leftNamedPort = false;
        return Stop(Step::Ready);
    }
    // The leave command goes out before the line lets go of the bootloader.
    m_board.port.DrainOutput();
    m_board.port.Detach();
    return FollowApplication(false);
}

ResetStrategy::Step UsbTouchReset::FollowApplication(bool touchOnceBack)
{
    m_follow.Begin(m_namedPort, PortFollow::Wanted::Application, m_boardDevice);
    m_touchOnceBack = touchOnceBack;
    m_touchAgain = false;
    m_saidWaitingOn = false;
    m_lookUntil = NowMs() + kApplicationBackMs;
    m_following = Following::Application;
    m_timer.Arm(kLookMs);
    return Step::Waiting;
}

ResetStrategy::Step UsbTouchReset::LookForApplication()
{
    if (m_touchAgain)
    {
        return Touch();
    }
    PortFollow::Look look = LookOnce();
    if (look.outcome == PortFollow::Look::Outcome::Found)
    {
        NoteTakenByName(look);
        if (m_touchOnceBack)
        {
            return Touch();
        }
        PortOpenFailure failure;
        if (m_board.port.MoveToPath(look.port.c_str(), &failure))
        {
            m_moved = false;
            m_leftNamedPort = false;
            m_board.log.Print("The port '%s' is back\n", look.port.c_str());
            return Stop(Step::Ready);
        }
    }
    if (NowMs() >= m_lookUntil)
    {
        return ApplicationNotBack();
    }
    m_timer.Arm(kLookMs);
    return Step::Waiting;
}

// With --reconnect the board may take as long as it takes (it may have been unplugged);
// otherwise it has gone, as a port that goes away does.
ResetStrategy::Step UsbTouchReset::ApplicationNotBack()
{
    if (m_board.options.reconnect)
    {
        if (!m_saidWaitingOn)
        {
            m_saidWaitingOn = true;
            m_board.log.Print("The port '%s' has gone; waiting for it to come back (Ctrl-C ends "
                              "the run)\n",
                              m_namedPort.c_str());
        }
        m_lookUntil = UINT64_MAX;
        m_timer.Arm(kLookMs);
        return Step::Waiting;
    }
    m_board.log.Error("The application's port '%s' did not come back within %.1f s%s\n",
                      m_namedPort.c_str(), kApplicationBackMs / 1000.0,
                      m_touchOnceBack ? ": the board was not touched" : "");
    return Stop(Step::Failed);
}

} // namespace

std::unique_ptr<ResetStrategy> MakeResetStrategy(ResetKind kind, BoardContext& board,
                                                 const AskWindow& window)
{
    if (kind == ResetKind::BaudTouch)
    {
        return std::unique_ptr<ResetStrategy>(new UsbTouchReset(board, window));
    }
    return std::unique_ptr<ResetStrategy>(new ModemLineReset(board, window));
}
