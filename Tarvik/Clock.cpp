/*
 * Keeps a deadline as an absolute monotonic time and works out the wait left on request.
 */
#include "Clock.h"

#include <ctime>

uint64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

void Deadline::Arm(uint64_t ms)
{
    m_at = NowMs() + ms;
    m_armed = true;
}

int64_t Deadline::LeftMs() const
{
    if (!m_armed)
    {
        return -1;
    }
    return MsUntil(m_at, NowMs());
}

int64_t MsUntil(uint64_t atMs, uint64_t nowMs)
{
    // Compared first, as the unsigned subtraction would wrap for a time already past.
    return nowMs >= atMs ? 0 : int64_t(atMs - nowMs);
}

int64_t EarlierWait(int64_t a, int64_t b)
{
    if (a < 0)
    {
        return b;
    }
    if (b < 0)
    {
        return a;
    }
    return a < b ? a : b;
}
