#include "Board.h"

#include "Clock.h"
#include "Console.h"
#include "DownloadImage.h"
#include "Engines.h"
#include "OpenHints.h"
#include "Options.h"
#include "Protocols.h"
#include "ReaderLoop.h"
#include "SerialPort.h"
#include "WatchReload.h"

Board::Board(const Options& options, SerialPort& port, const std::string& name, FILE* stream)
    : m_options(options), m_port(port), m_log(name, stream), m_text(m_log),
      m_terminal(m_log, m_text), m_line(port, m_log),
      m_terminalBaud(options, port, m_terminal, m_log), m_context{options,    port,   m_line,
                                                                  m_terminal, m_log,  m_memory,
                                                                  m_findings, nullptr}
{
    // Among many boards each one's output is text, shown a line at a time with its name: the
    // framing's traces of a packet could not say whose it was.
    m_terminal.SetTextOnly(options.text || m_log.Named());
    m_policy.reset(
        new RunPolicy(m_context, m_terminalBaud, [this](int status) { EndRun(status); }));
}

Board::~Board() = default;

bool Board::StartWatch()
{
    if (!m_options.watchFile)
    {
        return true;
    }
    m_watch.reset(new ProgramWatch(m_options.programPath, m_log));
    return m_watch->Start();
}

bool Board::LoadProgram()
{
    if (!LoadEeprom())
    {
        return false;
    }
    const char* path = m_options.programPath;
    if (path == nullptr)
    {
        return true;
    }
    m_image.reset(ReadFile(path));
    m_context.image = m_image.get();
    if (m_image == nullptr)
    {
        return false;
    }
    // A run that resets the board or ends by itself refuses a file with nothing to download
    // (a .bin given by mistake, a HEX with only its end record) before it touches the board.
    // A plain run keeps its terminal and lets the engine say so.
    if (m_options.scripted() && !ImageHoldsData(m_image.get()))
    {
        fprintf(stderr,
                "File '%s' holds no data to download: give a program file of Intel HEX or "
                "S-records\n",
                path);
        return false;
    }
    // A file cut short still holds a program, only perhaps not all of it.
    if (!m_image->complete && ImageHoldsData(m_image.get()))
    {
        fprintf(stderr, "Warning: '%s' has no end-of-file record: it may be cut short\n", path);
    }
    return true;
}

// The bytes for the EEPROM are refused as the program is, before the board is touched, when they
// cannot be loaded or hold nothing: an ELF file without a .eeprom section writes nothing.
bool Board::LoadEeprom()
{
    const char* path = m_options.eepromPath;
    if (path == nullptr)
    {
        return true;
    }
    m_eepromImage.reset(ReadEepromFile(path));
    m_context.eepromImage = m_eepromImage.get();
    if (m_eepromImage == nullptr)
    {
        return false;
    }
    if (!ImageHoldsData(m_eepromImage.get()))
    {
        fprintf(stderr,
                "File '%s' holds no data for the EEPROM: give Intel HEX or S-records from address "
                "0, or an ELF file with a .eeprom section\n",
                path);
        return false;
    }
    if (!m_eepromImage->complete)
    {
        fprintf(stderr, "Warning: '%s' has no end-of-file record: it may be cut short\n", path);
    }
    return true;
}

void Board::UseImage(ImagePtr image)
{
    m_image = std::move(image);
    m_context.image = m_image.get();
}

bool Board::StartText(const TargetTextSettings& settings)
{
    return m_text.Start(settings);
}

bool Board::Open(const char* portName)
{
    const Options& o = m_options;
    m_port.OpenWithoutControllingTerminal(o.exitAfterDownload || o.reconnect || o.resetLine);
    if (m_log.Named())
    {
        m_port.Messages().SendTo(&m_log);
    }
    const char* name = portName != nullptr ? portName : o.portStr;
    if (!m_port.Open(name, o.baudStr))
    {
        if (!m_log.Named())
        {
            HintAfterFailedOpen(name, o.baudStr);
        }
        return false;
    }
    m_openedMs = NowMs();
    // Before a download: a USB board leaves the bus for its bootloader, and under --exit its
    // results are taken before it is back.
    IdentifyPort(m_port.Path(), &m_identity);
    // A program that reads the port too (a serial monitor left open) takes bytes of the
    // download's answers at random.
    if (m_options.HasAJob())
    {
        m_port.WarnAboutOtherOpeners();
    }
    // On the stock-board line every page costs a round trip, and a USB adapter's latency timer
    // would add its 16 ms to each.
    if (m_options.resets() && m_options.Protocol().wantsLowLatency)
    {
        m_port.RequestLowLatency();
    }
    return true;
}

void Board::EndRun(int status)
{
    m_status = status;
    m_ended = true;
    if (!m_log.Named())
    {
        if (m_onRunEnd)
        {
            m_onRunEnd();
        }
        ConsoleExit(status);
    }
}

int Board::Run()
{
    m_engine = MakeRunEngine(m_context);
    m_policy->Run().engine = m_engine.get();
    ReaderLoop::Parts parts{m_context,     *m_policy, m_terminalBaud, m_text,
                            m_watch.get(), m_image,   m_openedMs};
    ReaderLoop loop(
        parts, [this](int status) { EndRun(status); }, [this] { return m_ended; });
    loop.Run();
    return m_status;
}

std::string Board::LastError() const
{
    std::string error = m_log.LastError();
    return error.empty() ? m_port.Messages().LastFailure() : error;
}

void Board::FinishOnExit()
{
    m_text.Finish();
    m_port.RestoreDriverSettings();
    m_port.ReleaseExclusiveHold();
}

void Board::FinishFromSignal()
{
    m_text.FinishFromSignal();
    m_port.RestoreDriverSettings();
    m_port.ReleaseExclusiveHold();
}
