// The line's one writer: a command leaves whole or not at all, and what the user's keys start
// never lands inside a download.
#include <gtest/gtest.h>

#include "BoardLog.h"
#include "LineSend.h"
#include "Log.h"
#include "OutputCapture.h"
#include "Pty.h"
#include "SerialPort.h"
#include "SharedState.h"

namespace
{

const Millis kQuiet(50);

class LineSendTest : public SharedStateTest
{
  protected:
    void SetUp() override
    {
        LogInit(stdout);
        ASSERT_TRUE(m_port.Open(m_pty.slavePath().c_str(), nullptr));
    }

    PtyPair m_pty;
    SerialPort m_port;
    BoardLog m_log;
    LineSend m_line{m_port, m_log};
};

// A dongle request decided on before a download began is dropped, not sent into it; once the
// download has ended requests go out again.
TEST_F(LineSendTest, ARequestIsNotSentWhileKeysAreHeld)
{
    m_line.HoldKeys(true);
    LineCommand request(m_line);
    request.Data("\x83\x01\x01\x12\x82", 5);
    EXPECT_FALSE(request.SendUnlessHeld());
    EXPECT_EQ(request.Size(), 0u);
    EXPECT_EQ(m_pty.readUntilQuiet(kQuiet, kQuiet), Bytes{});

    m_line.HoldKeys(false);
    request.Data("\x83\x01\x01\x12\x82", 5);
    EXPECT_TRUE(request.SendUnlessHeld());
    EXPECT_EQ(m_pty.readExactly(5, Millis(1000)), (Bytes{0x83, 0x01, 0x01, 0x12, 0x82}));
}

// A command that does not fit is reported and not sent in part; the next one goes out whole.
TEST_F(LineSendTest, ACommandTooLongForTheBufferIsNotSentInPart)
{
    LogCapture log;
    LineCommand command(m_line);
    Bytes big(LineCommand::CAPACITY, 0x55);
    command.Byte(0x64);
    command.Data(big.data(), big.size());
    command.Byte(0x20);
    command.Send();
    EXPECT_EQ(m_pty.readUntilQuiet(kQuiet, kQuiet), Bytes{});
    EXPECT_NE(log.text().find("ERROR: Command of 1537 bytes is too long"), std::string::npos)
        << log.text();

    command.Byte(0x30);
    command.Byte(0x20);
    command.Send();
    EXPECT_EQ(m_pty.readExactly(2, Millis(1000)), (Bytes{0x30, 0x20}));
}

} // namespace
