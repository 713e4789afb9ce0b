// The fixture of the download engine tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Board.h"
#include "Engine.h"
#include "Options.h"
#include "OutputCapture.h"
#include "Pty.h"
#include "SerialPort.h"
#include "SharedState.h"
#include "TestImage.h"

// A download engine in-process, as the reader thread runs it: a board whose serial port is open
// on the slave side of a pseudo-terminal whose master the test or a scripted target holds, the
// program's framing glue in place and the log captured. A case sets m_options as a command line
// would, before it makes its engine.
class EngineFixture : public SharedStateTest
{
  protected:
    void SetUp() override;

    // What was logged since the serial port opened.
    std::string log();

    // Makes `image` the board's program file.
    void useImage(TestImage& image);

    // What an engine of this board is made with; `ask` and the window as given.
    EngineSetup setup(bool ask = false);
    EngineSetup window(uint32_t windowMs, bool reportSilence = true);

    Options m_options;
    PtyPair m_pty;
    SerialPort m_port;
    std::unique_ptr<Board> m_board;

  private:
    LogCapture m_log;
    size_t m_logStart = 0;
};
