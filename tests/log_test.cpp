#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Log.h"
#include "OutputCapture.h"

TEST(Log, BeforeLogInitGoesToStandardError)
{
    gLogFs = nullptr;
    StderrCapture err;
    Log("early %s %d\n", "report", 7);
    LogError("bad %d\n", 3);
    EXPECT_EQ(err.text(), "early report 7\nERROR: bad 3\n");
}

TEST(Log, TextReachesAPipeAtOnceWithNothingAdded)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A stream on a pipe is fully buffered: only the log's own flush makes this visible.
    FILE* stream = fdopen(fds[1], "w");
    ASSERT_NE(stream, nullptr);
    LogInit(stream);

    Log("Sending %02x ", 0x83);
    Log("%s", "open line");

    pollfd pfd{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    char buf[64] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Sending 83 open line");

    LogInit(nullptr);
    fclose(stream);
    close(fds[0]);
}

namespace
{

// Records every write that reaches the stream's file, one entry per flush.
std::vector<std::string> gWrites;

ssize_t RecordWrite(void*, const char* buf, size_t size)
{
    gWrites.emplace_back(buf, size);
    return static_cast<ssize_t>(size);
}

} // namespace

TEST(LogError, WritesThePrefixAndTheMessageAsTwoFlushedWrites)
{
    cookie_io_functions_t io{};
    io.write = RecordWrite;
    FILE* stream = fopencookie(nullptr, "w", io);
    ASSERT_NE(stream, nullptr);
    setvbuf(stream, nullptr, _IOFBF, 4096);
    LogInit(stream);
    gWrites.clear();

    LogError("File '%s' is too big to fit\n", "a.hex");

    std::vector<std::string> expected = {"ERROR: ", "File 'a.hex' is too big to fit\n"};
    EXPECT_EQ(gWrites, expected);

    LogInit(nullptr);
    fclose(stream);
}

// The reader thread logs while the main thread reports an error: no line of the one may land
// between the prefix and the message of the other.
TEST(LogError, StaysOneLineWhileAnotherThreadLogs)
{
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    LogInit(stream);
    const int kLines = 3000;
    std::thread other(
        []
        {
            for (int i = 0; i < kLines; i++)
            {
                Log("PKT: Rcvd STX\n");
            }
        });
    for (int i = 0; i < kLines; i++)
    {
        LogError("lost %d\n", i);
    }
    other.join();
    LogInit(nullptr);

    rewind(stream);
    char line[128];
    int errors = 0;
    while (fgets(line, sizeof line, stream) != nullptr)
    {
        std::string text(line);
        if (text == "PKT: Rcvd STX\n")
        {
            continue;
        }
        ASSERT_EQ(text, "ERROR: lost " + std::to_string(errors) + "\n");
        errors++;
    }
    EXPECT_EQ(errors, kLines);
    fclose(stream);
}
