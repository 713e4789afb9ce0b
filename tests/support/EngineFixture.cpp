#include "EngineFixture.h"

#include "DownloadImage.h"
#include "ReadFile.h"
#include "SerialPort.h"
#include "Terminal.h"

void EngineFixture::SetUp()
{
    InstallFramingGlue();
    ASSERT_TRUE(gSerialPort.Open(m_pty.slavePath().c_str(), "115200"));
    m_logStart = m_log.text().size();
}

std::string EngineFixture::log()
{
    return m_log.text().substr(m_logStart);
}

void EngineFixture::useImage(TestImage& image)
{
    // One image at a time: a second one replaces the first.
    FreeFile(gDownloadInfo);
    gDownloadInfo = image.release();
    gDownloadFileName = gDownloadInfo->fileName;
}
