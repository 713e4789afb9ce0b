// The urboot engine in-process against a scripted urboot over a real pseudo-terminal, for what
// the published images do not do on demand: answers of another bootloader, a chip or a build it
// cannot serve, a broken answer, a page read back wrong. And the search's first byte after each
// reset, which an autobaud urboot times.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unistd.h>

#include "Discovery.h"
#include "Engine.h"
#include "EngineFixture.h"
#include "Options.h"
#include "StateUrboot.h"
#include "Stk500v2Target.h"
#include "TestImage.h"
#include "TextSearch.h"
#include "UrbootTarget.h"

namespace
{

using Clock = std::chrono::steady_clock;

const Millis kTimeout(15000);

// The ATmega328P's vector table, as avr-gcc lays it out, and the rest of a page.
Bytes Application(size_t count)
{
    Bytes app;
    for (unsigned v = 0; v < 26; ++v)
    {
        app.insert(app.end(), {0x0C, 0x94, uint8_t(v == 0 ? 0x34 : 0x49), 0x00});
    }
    Bytes rest = Pattern(count - app.size(), 0x31);
    app.insert(app.end(), rest.begin(), rest.end());
    return app;
}

class UrbootEngine : public EngineFixture
{
  protected:
    // The reader loop's work: Begin, then every byte to HandleByte and the timer's expiry to
    // HandleTimer, until the engine reports a result or the deadline passes.
    EngineReport run(DownloadEngine& engine)
    {
        auto deadline = Clock::now() + kTimeout;
        EngineReport report = engine.Begin();
        while (report == EngineReport::Continue)
        {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left.count() <= 0)
            {
                ADD_FAILURE() << "the engine reported nothing in time";
                break;
            }
            int64_t timer = engine.TimerLeftMs();
            Millis wait = timer >= 0 && Millis(timer) < left ? Millis(timer) : left;
            if (WaitReadable(m_pty.slave(), wait))
            {
                uint8_t block[256];
                ssize_t n = read(m_pty.slave(), block, sizeof block);
                for (ssize_t i = 0; i < n && report == EngineReport::Continue; ++i)
                {
                    report = engine.HandleByte(block[i]);
                }
            }
            if (report == EngineReport::Continue && engine.TimerLeftMs() == 0)
            {
                report = engine.HandleTimer();
            }
        }
        return report;
    }
};

TEST_F(UrbootEngine, WhatItCannotServeFailsWithOneLine)
{
    const uint8_t UR_PROG_PAGE_FL = 0x02;
    struct Case
    {
        const char* name;
        UrbootTarget::Chip chip;
        Bytes file;
        size_t badEndAt;          // the command whose answer ends wrong; 0: none
        uint32_t corruptReadBack; // a byte read back wrong; 0: none
        const char* error;        // the error line, from its start
        bool answered;            // the search would stop here: it was urboot
        bool pagesWritten;
    } cases[] = {
        {"an STK500 bootloader",
         {0x14, 0x10},
         Application(256),
         0,
         0,
         "The bootloader answered as STK500 bootloaders do (0x14 0x10), not as urboot",
         false,
         false},
        // MCU id 2000, flash read and chip erase.
        {"a chip not in the table",
         {167, 216},
         Application(256),
         0,
         0,
         "urboot answered for MCU id 2000, a chip tarvik does not know",
         false,
         false},
        // The ATmega328P, chip erase but no flash read.
        {"a build that cannot read",
         {0x80, 0x77},
         Application(256),
         0,
         0,
         "The urboot on the ATMega328P cannot read its flash",
         true,
         false},
        {"no table at the top of the flash",
         {0xA0, 0x77, 32 * 1024, 128, Bytes(6, 0xFF)},
         Application(256),
         0,
         0,
         "The top of the ATMega328P's flash holds no urboot table (ff ff ff ff ff ff)",
         true,
         false},
        // Two synchronisations and the read of the table come first.
        {"a wrong end of a page write's answer",
         {},
         Application(256),
         4,
         0,
         "urboot: unexpected byte 0x55 in the answer to a page write, where 0x77 was due",
         true,
         true},
        {"a page read back different",
         {},
         Application(256),
         0,
         0x90,
         "Verify failed at 0x0080",
         true,
         true},
        {"a file without a vector table",
         {},
         Bytes{0x11, 0x24, 0x1F, 0xBE},
         0,
         0,
         "File 'app.hex' does not begin with a vector table (0x2411 at address 0 is no jump)",
         true,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestImage image("app.hex", {{0, c.file}});
        useImage(image);
        UrbootTarget target(m_pty.master(), c.chip);
        if (c.badEndAt != 0)
        {
            target.endAnswerWith(c.badEndAt, 0x55);
        }
        if (c.corruptReadBack != 0)
        {
            target.corruptReadBackAt(c.corruptReadBack);
        }
        size_t logged = log().size();
        auto engine = MakeUrbootEngine(window(3000));

        EXPECT_EQ(run(*engine), EngineReport::Failed);

        std::string said = log().substr(logged);
        EXPECT_TRUE(Contains(said, std::string("ERROR: ") + c.error)) << said;
        EXPECT_EQ(said.find("ERROR: "), said.rfind("ERROR: ")) << said;
        EXPECT_EQ(engine->BootloaderAnswered(), c.answered);
        Bytes commands = target.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), UR_PROG_PAGE_FL) > 0,
                  c.pagesWritten);
    }
}

// A search resets the board before each attempt, and an autobaud urboot takes its rate from the
// first byte it hears then: the search's first byte after a reset is STK500's 0x30 0x20, which
// the STK500v2 attempt on a Mega 2560 also sends ahead of its first sign-on. The run's next
// download tries STK500v2 first.
TEST_F(UrbootEngine, EverySearchAttemptBeginsWithTheSynchronisationByte)
{
    m_options.resetLine = true;
    m_options.noMemory = true;
    TestImage image("app.hex", {{0, Pattern(256, 0x12)}});
    useImage(image);
    Stk500v2Target target(m_pty.master());
    auto engine = MakeDiscoveryEngine(setup(true));

    ASSERT_EQ(run(*engine), EngineReport::Succeeded);
    Bytes first = target.wire();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(HexString(Bytes(first.begin(), first.begin() + 2)), "30 20");
    EXPECT_TRUE(Contains(log(), "Found STK500v2 at 115200")) << log();

    ASSERT_EQ(run(*engine), EngineReport::Succeeded);
    Bytes wire = target.wire();
    ASSERT_GE(wire.size(), first.size() + 3);
    EXPECT_EQ(HexString(Bytes(wire.begin() + first.size(), wire.begin() + first.size() + 3)),
              "30 20 1B");
}

} // namespace
