#include "ScriptedTarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace
{

// How long the thread may take to notice that it is to stop, and how often tick() runs.
const Millis kPollPeriod(10);

} // namespace

ScriptedTarget::ScriptedTarget(int masterFd) : m_master(masterFd) {}

ScriptedTarget::~ScriptedTarget()
{
    if (m_thread.joinable())
    {
        // The thread may be inside received() of a target that is already half destroyed.
        fprintf(stderr, "ScriptedTarget: the derived destructor did not stop the thread\n");
        abort();
    }
}

void ScriptedTarget::start()
{
    m_thread = std::thread([this] { run(); });
}

void ScriptedTarget::stop()
{
    m_stop = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void ScriptedTarget::write(const uint8_t* bytes, size_t count)
{
    std::lock_guard<std::mutex> lock(m_writeMutex);
    WriteAll(m_master, bytes, count);
}

bool ScriptedTarget::waitUntil(Millis timeout, const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, done);
}

void ScriptedTarget::run()
{
    while (!m_stop)
    {
        tick();
        pollfd pfd{m_master, POLLIN, 0};
        Millis wait = std::max(Millis(0), std::min(kPollPeriod, nextTickIn()));
        if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0)
        {
            continue;
        }
        uint8_t buf[512];
        ssize_t n = (pfd.revents & POLLIN) != 0 ? ::read(m_master, buf, sizeof buf) : -1;
        if (n <= 0)
        {
            // A hang-up, or a descriptor the test has closed, makes poll return at once for ever:
            // without the pause the thread would spin until it is stopped.
            std::this_thread::sleep_for(kPollPeriod);
            continue;
        }
        received(buf, static_cast<size_t>(n));
    }
}
