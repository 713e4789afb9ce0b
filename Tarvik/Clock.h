// Time for the waits of a run: a clock that never jumps, and a deadline on it.
#pragma once

#include <cstdint>

// Milliseconds on a clock that never jumps (not the wall clock, which the user may set).
uint64_t NowMs();

// A single deadline: armed for a number of milliseconds from now, or not armed at all.
class Deadline
{
  public:
    void Arm(uint64_t ms);
    void Cancel() { m_armed = false; }
    bool Armed() const { return m_armed; }
    // Milliseconds left: -1 when not armed, 0 once it has passed.
    int64_t LeftMs() const;
    bool Passed() const { return m_armed && LeftMs() == 0; }

  private:
    bool m_armed = false;
    uint64_t m_at = 0;
};

// Milliseconds from `nowMs` until `atMs`; 0 once it has come.
int64_t MsUntil(uint64_t atMs, uint64_t nowMs);

// The earlier of two waits, each -1 for "no limit".
int64_t EarlierWait(int64_t a, int64_t b);
