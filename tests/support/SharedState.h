// The program's shared state, put back between test cases: a test program runs every case in
// one process, and what one case leaves in a global (a setting, the device, the image, the
// framing receiver, the log stream) would otherwise be what the next one starts from.
#pragma once

#include <gtest/gtest.h>

// Every global the modules share back at its value when the program starts: the settings, the
// target device and retry count, the download image (freed) and its cursor, the framing
// receiver and its three slots, the log stream, the serial port (closed). A global added to
// the program is added here, so that no test has to know about it.
void ResetSharedState();

// For tests that set any of that state: each case starts from the program's start values and
// leaves them behind. The reset before the case is made in the constructor, before any member
// of a derived fixture exists, so that a member may point the log or the framing slots
// elsewhere for the length of the case.
class SharedStateTest : public ::testing::Test
{
  protected:
    SharedStateTest() { ResetSharedState(); }
    void TearDown() override { ResetSharedState(); }
};
