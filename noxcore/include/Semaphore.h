// A semaphore that holds at most one pending signal: a Signal while one is pending is lost,
// so waiters must re-check their condition after waking.
#pragma once

#include <cstdint>

#include "NoxPlatform.h"

class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Blocks until a signal is pending, then consumes it. False when the wait itself failed (a
    // system error, reported by noxcore: asserted in assertion builds, logged otherwise).
    bool Wait();
    // Wait, for at most `milliseconds` of real time; false when none came in that time, or when
    // the wait failed.
    bool WaitFor(uint32_t milliseconds);
    void Signal();  // makes one signal pending (no-op when one is pending already)
    void Close();   // releases the OS object; done by the destructor if not called before

private:
    NoxNative::Semaphore m_native;
    bool m_open;
};
