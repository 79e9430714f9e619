// A recursive mutex that registers with the host under its owner's class and member name,
// and its scope guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "NoxActivity.h"
#include "NoxPlatform.h"

class NoxMutex {
public:
    NoxMutex(uint32_t spinCount, const char* ownerName, const char* memberName);
    ~NoxMutex();
    NoxMutex(const NoxMutex&) = delete;
    NoxMutex& operator=(const NoxMutex&) = delete;

    // The same thread may lock again while holding it; every Lock needs its own Unlock.
    void Lock();
    void Unlock();

    const char* GetOwnerName() const { return m_ownerName; }
    const char* GetMemberName() const { return m_memberName; }

private:
    // The operating system's calls (the backends); TryLockNative does not wait.
    bool TryLockNative();
    void LockNative();
    void UnlockNative();

    NoxNative::Mutex m_native;
    const char* m_ownerName;
    const char* m_memberName;
    // The threads waiting for the lock, for NoxActivity (behind the guard).
    std::atomic_flag m_waitersGuard = ATOMIC_FLAG_INIT;
    NoxActivity::Waiters m_waiters;
};

// Locks at construction, unlocks at destruction unless Unlock was called before.
class ScopedLock {
public:
    explicit ScopedLock(NoxMutex& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
    ~ScopedLock() { Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void Unlock() {
        if (m_released) return;
        m_released = true;
        m_mutex->Unlock();
    }

private:
    NoxMutex* m_mutex;
    bool m_released = false;
};
