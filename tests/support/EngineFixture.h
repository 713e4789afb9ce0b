// The fixture of the download engine tests.
#pragma once

#include <cstddef>
#include <string>

#include "OutputCapture.h"
#include "Pty.h"
#include "SharedState.h"
#include "TestImage.h"

// A download engine in-process, as the reader thread runs it: the serial port open on the slave
// side of a pseudo-terminal whose master the test or a scripted target holds, the program's
// framing glue in place and the log captured.
class EngineFixture : public SharedStateTest
{
  protected:
    void SetUp() override;

    // What was logged since the serial port opened.
    std::string log();

    // Makes `image` the download file; the image then belongs to the shared state, and the
    // reset at the end of the case frees it.
    void useImage(TestImage& image);

    PtyPair m_pty;

  private:
    LogCapture m_log;
    size_t m_logStart = 0;
};
