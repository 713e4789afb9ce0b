// What the scripted targets share: a thread that reads the master side of a pseudo-terminal and
// hands each block to the target, a write that keeps the target's answers whole, and waits with
// a deadline for what the target records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "Pty.h"

class ScriptedTarget
{
  public:
    ScriptedTarget(const ScriptedTarget&) = delete;
    ScriptedTarget& operator=(const ScriptedTarget&) = delete;

  protected:
    explicit ScriptedTarget(int masterFd);
    virtual ~ScriptedTarget();

    // The thread calls into the derived target, so the derived constructor starts it once
    // everything the thread touches exists, and the derived destructor stops it before any of
    // that goes away. Stopping twice does no harm.
    void start();
    void stop();

    // On the target's thread: one block as it was read from the line.
    virtual void received(const uint8_t* bytes, size_t count) = 0;
    // On the target's thread, every poll period whether or not anything arrived: for what falls
    // due with time rather than with a byte.
    virtual void tick() {}
    // On the target's thread: how soon tick() must run again at the latest, for what falls due
    // sooner than the poll period; the poll period when nothing does.
    virtual Millis nextTickIn() { return Millis::max(); }

    // Writes all the bytes to the line; two writes, from the test and from the target's thread,
    // never interleave.
    void write(const uint8_t* bytes, size_t count);
    void write(const Bytes& bytes) { write(bytes.data(), bytes.size()); }

    // True once `done` holds, false when the timeout passes first. `done` is checked with
    // m_mutex held, so whatever sets what it reads does so under m_mutex and then calls
    // changed().
    bool waitUntil(Millis timeout, const std::function<bool()>& done);
    void changed() { m_changed.notify_all(); }

    int master() const { return m_master; }

    // Guards the target's records against the test thread's reads.
    std::mutex m_mutex;

  private:
    void run();

    int m_master;
    std::mutex m_writeMutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
