#include "ProtocolSession.h"

#include "BoardContext.h"
#include "BoardLog.h"
#include "Options.h"
#include "Protocols.h"
#include "ResetStrategy.h"
#include "SerialPort.h"
#include "Terminal.h"

namespace
{

class ProtocolSession : public DownloadEngine
{
  public:
    ProtocolSession(const ProtocolRow& row, const EngineSetup& setup)
        : m_row(row), m_setup(setup),
          m_reset(MakeResetStrategy(row.reset, *setup.board, setup.window))
    {
        EngineSetup engineSetup = setup;
        engineSetup.reset = m_reset.get();
        m_engine = row.make(engineSetup);
    }

    EngineReport Begin() override;
    EngineReport HandleByte(uint8_t byte) override;
    EngineReport HandleTimer() override;

    EnginePhase Phase() const override;
    const char* Awaiting() const override;
    bool TimesItsOwnWait() const override
    {
        return m_stage == Stage::Resetting || m_engine->TimesItsOwnWait();
    }
    bool HoldsLine() const override
    {
        return m_stage == Stage::FollowingBack ||
               (m_stage == Stage::Engine && m_engine->HoldsLine());
    }
    TransferCounts Counts() const override { return m_engine->Counts(); }
    const char* SilenceAdvice() const override { return m_engine->SilenceAdvice(); }
    int64_t TimerLeftMs() const override;
    bool EndingByteIsTerminals() const override { return m_engine->EndingByteIsTerminals(); }
    uint32_t ApplicationStartMs() const override { return m_engine->ApplicationStartMs(); }
    // Only the engine's answer in this download: while the board is reset for the next one, what
    // the engine says is still of the last.
    bool BootloaderAnswered() const override
    {
        return m_engineBegun && m_engine->BootloaderAnswered();
    }
    bool FollowsLostPort() const override
    {
        return m_stage == Stage::Engine && m_reset->FollowsTheBoard() &&
               (m_reset->Moved() || BootloaderAnswered());
    }
    EngineReport PortLost() override;

  private:
    enum class Stage
    {
        Idle,          // no download, or it has ended and the line is the terminal's
        Resetting,     // the board was reset: its bootloader's port is awaited
        Engine,        // the engine has the line
        FollowingBack, // the download has ended: the application's port is awaited
    };

    EngineReport BeginEngine();
    EngineReport ResetFailed();
    EngineReport Take(EngineReport report);
    EngineReport AfterTheDownload(EngineReport report);

    const ProtocolRow& m_row;
    EngineSetup m_setup;
    std::unique_ptr<ResetStrategy> m_reset;
    std::unique_ptr<DownloadEngine> m_engine;
    Stage m_stage = Stage::Idle;
    bool m_engineBegun = false; // the engine has begun this download
};

EngineReport ProtocolSession::Begin()
{
    m_stage = Stage::Engine;
    m_engineBegun = false;
    if (m_setup.ask && m_setup.board->options.HasAJob())
    {
        switch (m_reset->Reset())
        {
        case ResetStrategy::Step::Failed:
            return ResetFailed();
        case ResetStrategy::Step::Waiting:
            m_stage = Stage::Resetting;
            return EngineReport::Continue;
        case ResetStrategy::Step::Ready:
            break;
        }
    }
    return BeginEngine();
}

EngineReport ProtocolSession::BeginEngine()
{
    m_stage = Stage::Engine;
    m_engineBegun = true;
    return Take(m_engine->Begin());
}

// The bootloader's port never came (its reason is out); a board that left the port named for it
// comes back all the same.
EngineReport ProtocolSession::ResetFailed()
{
    m_stage = Stage::Idle;
    return AfterTheDownload(EngineReport::Failed);
}

// Once the download has ended, good or bad, a board that moved off the port named comes back to
// it: after the bootloader answered, it leaves (told to, or as its timeout ends it) and the
// application's port comes back, as it does where the board left its port for a bootloader that
// never answered. A search tries its next protocol on the port named at once. A run that ends
// with its result does not wait for the application.
EngineReport ProtocolSession::AfterTheDownload(EngineReport report)
{
    bool answered = BootloaderAnswered();
    if (!m_reset->Moved() && !answered)
    {
        return report;
    }
    if (!answered && !m_setup.window.reportSilence)
    {
        m_reset->ReturnToNamedPort();
        return report;
    }
    if (m_setup.board->options.exitAfterDownload ||
        m_reset->FollowBack(answered) != ResetStrategy::Step::Waiting)
    {
        return report;
    }
    m_stage = Stage::FollowingBack;
    return report;
}

// The bootloader's port went away under the download (the board reset, or was unplugged): the
// download has failed, and the application's port is followed back as after any other failure.
EngineReport ProtocolSession::PortLost()
{
    m_setup.board->log.Error("The download was cut off: the port went away\n");
    return Take(m_engine->PortLost());
}

EngineReport ProtocolSession::Take(EngineReport report)
{
    // A bootloader that announced itself answers without being asked: once the download runs,
    // it was this protocol's.
    BoardFindings& findings = m_setup.board->findings;
    bool answered = m_engine->BootloaderAnswered() || m_engine->Phase() == EnginePhase::Running ||
                    report == EngineReport::Succeeded;
    if (answered && findings.protocol != &m_row)
    {
        findings.protocol = &m_row;
        findings.rate = m_setup.board->port.BaudRate();
    }
    if (report == EngineReport::Succeeded || report == EngineReport::Failed)
    {
        return AfterTheDownload(report);
    }
    if (report == EngineReport::Terminal)
    {
        m_stage = Stage::Idle;
    }
    return report;
}

EngineReport ProtocolSession::HandleByte(uint8_t byte)
{
    if (m_stage == Stage::Engine)
    {
        return Take(m_engine->HandleByte(byte));
    }
    m_setup.board->terminal.StateLog(static_cast<char>(byte));
    return EngineReport::Continue;
}

EngineReport ProtocolSession::HandleTimer()
{
    switch (m_stage)
    {
    case Stage::Engine:
        return Take(m_engine->HandleTimer());
    case Stage::Resetting:
        switch (m_reset->Look())
        {
        case ResetStrategy::Step::Waiting:
            return EngineReport::Continue;
        case ResetStrategy::Step::Failed:
            return ResetFailed();
        case ResetStrategy::Step::Ready:
            return BeginEngine();
        }
        break;
    case Stage::FollowingBack:
        if (m_reset->Look() == ResetStrategy::Step::Waiting)
        {
            return EngineReport::Continue;
        }
        m_stage = Stage::Idle;
        return EngineReport::Terminal;
    case Stage::Idle:
        break;
    }
    return EngineReport::Continue;
}

EnginePhase ProtocolSession::Phase() const
{
    switch (m_stage)
    {
    case Stage::Resetting:
        return EnginePhase::Asking;
    case Stage::Engine:
        return m_engine->Phase();
    case Stage::FollowingBack:
    case Stage::Idle:
        break;
    }
    return EnginePhase::Ended;
}

const char* ProtocolSession::Awaiting() const
{
    return m_stage == Stage::Engine ? m_engine->Awaiting() : m_reset->Awaiting();
}

int64_t ProtocolSession::TimerLeftMs() const
{
    switch (m_stage)
    {
    case Stage::Engine:
        return m_engine->TimerLeftMs();
    case Stage::Resetting:
    case Stage::FollowingBack:
        return m_reset->TimerLeftMs();
    case Stage::Idle:
        break;
    }
    return -1;
}

} // namespace

std::unique_ptr<DownloadEngine> MakeProtocolSession(const ProtocolRow& row,
                                                    const EngineSetup& setup)
{
    return std::unique_ptr<DownloadEngine>(new ProtocolSession(row, setup));
}
