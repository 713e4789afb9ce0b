// The reader thread in-process: every byte of a block goes to the state of the moment, a
// state that moves on mid-block gets the rest of the block, and a state that gives up at the
// end of a block leaves the next block to the logging state.
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "Board.h"
#include "DownloadImage.h"
#include "Engine.h"
#include "Log.h"
#include "Pty.h"
#include "SerialPort.h"
#include "Options.h"
#include "Protocols.h"
#include "ReaderLoop.h"
#include "SharedState.h"
#include "Terminal.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The log goes to a file that the test reads by descriptor while the reader thread writes.
class FileLog
{
  public:
    FileLog() : m_file(tmpfile()) { LogInit(m_file); }
    ~FileLog()
    {
        LogInit(stdout);
        fclose(m_file);
    }

    std::string text() const
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fileno(m_file), buf, sizeof buf, at)) > 0; at += n)
        {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    bool waitFor(const std::string& wanted, Millis timeout) const
    {
        auto deadline = Clock::now() + timeout;
        while (text().find(wanted) == std::string::npos)
        {
            if (Clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(Millis(1));
        }
        return true;
    }

  private:
    FILE* m_file;
};

// The reader thread of the program: the board's reader loop.
void* RunBoard(void* board)
{
    static_cast<Board*>(board)->Run();
    return nullptr;
}

} // namespace

TEST(ReaderThread, HandsEachByteToTheStateOfTheMomentAndFallsBackToLogging)
{
    // Reset before the thread starts and never after: the thread reads the settings and the
    // framing slots until the process ends.
    ResetSharedState();
    // The reader thread runs until the process ends and takes a closed line for a lost port,
    // so the line and the log outlive the test.
    PtyPair& line = *new PtyPair;
    FileLog& log = *new FileLog;
    Options& options = *new Options;
    options.protocol = &ProtocolOf(ProtocolId::MegaLoad);
    SerialPort& port = *new SerialPort;
    Board& board = *new Board(options, port);
    ASSERT_TRUE(port.Open(line.slavePath().c_str(), "115200"));
    InstallFramingGlue();

    // Queued before the thread starts, so its first read takes them as one block: the prompt
    // moves the engine on, and the next two bytes of the same block are its device and flash
    // size; the bad boot size at the end of the block ends the engine.
    line.write(">Al!");
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, RunBoard, &board));
    pthread_detach(thread);

    EXPECT_EQ(Bytes{'<'}, line.readExactly(1, Millis(5000)));
    const std::string engineLog = "ReaderThread started\n"
                                  "\nDeviceID: ATMega8\n"
                                  "Flash Size:   8k\n"
                                  "ERROR: Unrecognized character received: 0x21 while waiting "
                                  "for BootSize\n";
    ASSERT_TRUE(log.waitFor(engineLog, Millis(5000))) << log.text();

    // The next block goes to the logging state: shown as target text, not answered.
    line.write(">");
    ASSERT_TRUE(log.waitFor(engineLog + "\x1b[1;32m>\x1b[0m", Millis(5000))) << log.text();
    EXPECT_EQ(Bytes{}, line.readUntilQuiet(Millis(50), Millis(50)));
}

// The reader thread never ends, and the port's destructor would close the descriptor it is
// blocked on; the real program ends the same way, without running static destructors.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    fflush(stdout);
    _exit(status);
}
