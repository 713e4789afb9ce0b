// The process-wide state a test may set, put back between test cases: a test program runs every
// case in one process, and what one case leaves in the log's switches and stream or in the
// framing's three slots would otherwise be what the next one starts from. Everything else a
// case needs it builds itself (a Board, a port, an engine), and it goes with the case.
#pragma once

#include <gtest/gtest.h>

// The log's switches and stream, and the framing's slots, back at their values when the program
// starts.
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
