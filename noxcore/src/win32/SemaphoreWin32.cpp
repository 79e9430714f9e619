// Semaphore on an unnamed Win32 semaphore with initial count 0 and maximum 1: releasing it while
// it is signalled fails and leaves it signalled, which is the one pending signal it may hold.
#include <cstdlib>

#include "Semaphore.h"

Semaphore::Semaphore() : m_open(true) {
    m_native.handle = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (m_native.handle == nullptr) std::abort();
}

Semaphore::~Semaphore() { Close(); }

// A signal pending before the call is taken without resting; otherwise the caller rests until a
// Signal wakes it or the time runs out (NoxActivity).
bool Semaphore::WaitFor(uint32_t milliseconds) {
    bool rests = false;
    {
        NoxActivity::SpinGuard guard(m_native.guard);
        rests = !m_native.pending;
        if (rests) m_native.waiters.Rest();
        m_native.pending = false;
    }
    const bool signalled = WaitForSingleObject(m_native.handle, milliseconds) == WAIT_OBJECT_0;
    if (!rests) return signalled;
    NoxActivity::SpinGuard guard(m_native.guard);
    // Timed out just as a Signal woke this waiter: the signal stays for the next wait.
    if (!signalled && m_native.waiters.woken > 0) m_native.pending = true;
    m_native.waiters.Resume();
    return signalled;
}

void Semaphore::Wait() { WaitFor(INFINITE); }

void Semaphore::Signal() {
    NoxActivity::SpinGuard guard(m_native.guard);
    if (!ReleaseSemaphore(m_native.handle, 1, nullptr)) return;  // already signalled
    if (m_native.waiters.resting > 0)
        m_native.waiters.WakeOne();
    else
        m_native.pending = true;
}

void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    CloseHandle(m_native.handle);
}
