// The dongle when its semaphore cannot be created. This program replaces sem_init for the whole
// process, so the global dongle is built without one as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <semaphore.h>
#include <string>

#include "I2C_SerialDongle.h"
#include "Log.h"
#include "PKT_Packet.h"
#include "Pty.h"
#include "SharedState.h"

extern "C" int sem_init(sem_t* /*sem*/, int /*pshared*/, unsigned /*value*/)
{
    errno = ENOSYS;
    return -1;
}

namespace
{

Bytes gSent;

void CollectSent(uint8_t ch, void* /*userData*/)
{
    gSent.push_back(ch);
}

class DongleWithoutSemaphore : public SharedStateTest
{
};

TEST_F(DongleWithoutSemaphore, ReportsAtConstructionAndEveryWaitFailsAtOnce)
{
    // Before the log's stream is chosen, as for the global object.
    testing::internal::CaptureStderr();
    {
        I2C_SerialDongle dongle;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: I2C_SerialDongle: call to sem_init failed: Function not implemented (38)\n");

    LogInit(stdout);
    PKT_SendChar = CollectSent;
    I2C_SerialDongle dongle;
    testing::internal::CaptureStdout();
    uint8_t addr = 0x77;
    auto start = std::chrono::steady_clock::now();
    bool ok = dongle.GetI2CAddress(&addr);
    auto waited = std::chrono::steady_clock::now() - start;

    // A reply that arrives anyway finds nothing to hand over to.
    PKT_Packet reply = {5, 0, {0x02, 0x02, 0x51, 0x44, 0x00}};
    dongle.PacketReceived(&reply);

    uint8_t data[2] = {1, 2};
    I2C_Adapter::Buffer buf = {2, data};
    bool written = dongle.Write(0x34, 0xC1, &buf);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(ok);
    EXPECT_EQ(addr, 0x77);
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    EXPECT_NE(out.find("About to wait\nFinished waiting\nERROR: I2C_Dongle::WaitForResponse: "
                       "error waiting for semaphore: Invalid argument (22)\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(written);
    // The address query and then the write both went out.
    EXPECT_EQ(HexString(Bytes(gSent.begin(), gSent.begin() + 5)), "83 01 01 12 82");
    EXPECT_EQ(gSent.size(), 5u + 12u);
}

} // namespace
