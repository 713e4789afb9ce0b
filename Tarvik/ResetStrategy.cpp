#include "ResetStrategy.h"

#include <cstring>
#include <string>

#include "BoardContext.h"
#include "BoardLog.h"
#include "Clock.h"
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
// How long the application's port may take to come back after the bootloader has left: its 500
// ms, the chip's start and the host's enumeration.
const uint32_t kApplicationBackMs = 10000;
// The rate of the touch: the sketch's USB code resets into the bootloader when its port is
// closed at this rate.
const uint32_t kTouchRate = 1200;

// A 32u4 board: the 1200-baud touch makes the sketch's USB code reset the chip into its
// bootloader; the application's port leaves the bus and the bootloader's comes up (under the
// same name, or another beside it or under /dev/serial/by-id), which the line moves to. After the
// download the application's port comes back under the name given.
class UsbTouchReset : public ResetStrategy
{
  public:
    UsbTouchReset(BoardContext& board, const AskWindow& window) : m_board(board), m_window(window)
    {
    }

    Step Reset() override;
    bool Moved() const override { return m_moved; }
    Step Look() override;
    int64_t TimerLeftMs() const override { return m_timer.LeftMs(); }
    Step FollowBack() override;
    void ReturnToNamedPort() override;
    const char* Awaiting() const override
    {
        return m_following == Following::Application ? "the application's port"
                                                     : "the bootloader's port";
    }

  private:
    enum class Following
    {
        Nothing,
        Bootloader,
        Application,
    };

    void NoteNamedPort();
    Step LookForBootloader();
    Step BootloaderNotFound();
    Step LookForApplication();
    Step Stop(Step step);

    BoardContext& m_board;
    AskWindow m_window;
    Following m_following = Following::Nothing;
    Deadline m_timer;
    bool m_moved = false;

    // The port as named on the command line; the one being waited for, and until when.
    std::string m_namedPort;
    PortFollow m_follow;
    uint64_t m_lookUntil = 0;
    uint64_t m_goneBy = 0;
    uint32_t m_windowMs = 0;
    std::string m_lastTried;
    PortOpenFailure m_lastFailure;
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

ResetStrategy::Step UsbTouchReset::Reset()
{
    NoteNamedPort();
    m_follow.Begin(m_namedPort, true);
    PortOpenFailure failure;
    if (!m_board.port.Touch(kTouchRate, &failure))
    {
        m_board.log.Error("The 1200-baud touch of '%s' failed: %s\n", m_namedPort.c_str(),
                          strerror(failure.error));
        ReturnToNamedPort();
        return Step::Failed;
    }
    uint64_t now = NowMs();
    m_windowMs = m_window.windowMs != 0 ? m_window.windowMs : m_board.options.waitMs;
    m_goneBy = now + kGoneMs;
    m_lookUntil = now + m_windowMs;
    m_lastTried.clear();
    m_lastFailure = PortOpenFailure();
    m_following = Following::Bootloader;
    m_timer.Arm(kLookMs);
    return Step::Waiting;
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

ResetStrategy::Step UsbTouchReset::LookForBootloader()
{
    std::string found;
    if (m_follow.Look(&found))
    {
        PortOpenFailure failure;
        if (m_board.port.MoveToPath(found.c_str(), &failure))
        {
            m_moved = true;
            if (found != m_namedPort)
            {
                m_board.log.Print("The bootloader came up as %s\n", found.c_str());
            }
            return Stop(Step::Ready);
        }
        // udev sets the new node's group a moment after it appears, and a modem manager may
        // probe it first: try again until the window is over.
        m_lastTried = found;
        m_lastFailure = failure;
    }
    uint64_t now = NowMs();
    if (now >= m_lookUntil || (!m_follow.WentAway() && now >= m_goneBy))
    {
        return BootloaderNotFound();
    }
    m_timer.Arm(kLookMs);
    return Step::Waiting;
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
    ReturnToNamedPort();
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
    }
}

// The bootloader leaves the bus once it has been told to (or its timeout ends it), whether the
// download touched the board or was given the bootloader's port: the application comes back
// under the name given.
ResetStrategy::Step UsbTouchReset::FollowBack()
{
    NoteNamedPort();
    m_board.port.Detach();
    m_follow.Begin(m_namedPort, false);
    m_lookUntil = NowMs() + kApplicationBackMs;
    m_following = Following::Application;
    m_timer.Arm(kLookMs);
    return Step::Waiting;
}

ResetStrategy::Step UsbTouchReset::LookForApplication()
{
    std::string found;
    if (m_follow.Look(&found))
    {
        PortOpenFailure failure;
        if (m_board.port.MoveToPath(found.c_str(), &failure))
        {
            m_moved = false;
            m_board.log.Print("The port '%s' is back\n", found.c_str());
            return Stop(Step::Ready);
        }
    }
    if (NowMs() >= m_lookUntil)
    {
        m_board.log.Error("The application's port '%s' did not come back within %.1f s\n",
                          m_namedPort.c_str(), kApplicationBackMs / 1000.0);
        return Stop(Step::Failed);
    }
    m_timer.Arm(kLookMs);
    return Step::Waiting;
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
