// NoxMutex on a pthread recursive mutex; the spin count has no POSIX counterpart.
#include <cstdlib>

#include "NoxMutex.h"
#include "VireDiagnostics.h"

// Carries out NoxMutex's native calls on one pthread mutex; the constructor ends the process if
// that mutex cannot be made, and registers the object only after it exists.
NoxMutex::NoxMutex(uint32_t /*spinCount*/, const char* ownerName, const char* memberName)
    : m_ownerName(ownerName), m_memberName(memberName) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&m_native, &attributes) != 0) std::abort();
    pthread_mutexattr_destroy(&attributes);
    NoxRegisterMutex(this, ownerName, memberName);
}

NoxMutex::~NoxMutex() { pthread_mutex_destroy(&m_native); }

// Also succeeds for the thread that already holds the mutex, so a nested Lock does not rest.
bool NoxMutex::TryLockNative() { return pthread_mutex_trylock(&m_native) == 0; }

void NoxMutex::LockNative() { pthread_mutex_lock(&m_native); }

void NoxMutex::UnlockNative() { pthread_mutex_unlock(&m_native); }
