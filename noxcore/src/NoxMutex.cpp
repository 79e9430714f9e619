// NoxMutex's locking as NoxActivity sees it: a thread that finds the lock taken rests until the
// holder's Unlock wakes it. The backends make the operating system's calls.
#include "NoxMutex.h"

void NoxMutex::Lock() {
    if (TryLockNative()) return;
    {
        NoxActivity::SpinGuard guard(m_waitersGuard);
        m_waiters.Rest();
    }
    LockNative();
    NoxActivity::SpinGuard guard(m_waitersGuard);
    m_waiters.Resume();
}

void NoxMutex::Unlock() {
    UnlockNative();
    NoxActivity::SpinGuard guard(m_waitersGuard);
    m_waiters.WakeOne();
}
