/*
 * Builds a board and opens its port before each case, then hands out engine setups that point at
 * that same board, while log() shows only what came after SetUp().
 */
#include "EngineFixture.h"

#include "ReadFile.h"
#include "Terminal.h"

void EngineFixture::SetUp()
{
    InstallFramingGlue();
    m_board.reset(new Board(m_options, m_port));
    ASSERT_TRUE(m_port.Open(m_pty.slavePath().c_str(), "115200"));
    // The capture may already hold lines from the steps above; remembering its length lets log()
    // cut them off.
    m_logStart = m_log.text().size();
}

std::string EngineFixture::log()
{
    return m_log.text().substr(m_logStart);
}

void EngineFixture::useImage(TestImage& image)
{
    // One image at a time: a second one replaces the first.
    FileInfo* info = image.release();
    m_options.programPath = info->fileName;
    m_board->UseImage(ImagePtr(info));
}

EngineSetup EngineFixture::setup(bool ask)
{
    EngineSetup setup;
    setup.board = &m_board->Context();
    setup.ask = ask;
    return setup;
}

EngineSetup EngineFixture::window(uint32_t windowMs, bool reportSilence)
{
    EngineSetup setup = this->setup(true);
    setup.window.windowMs = windowMs;
    setup.window.reportSilence = reportSilence;
    return setup;
}
