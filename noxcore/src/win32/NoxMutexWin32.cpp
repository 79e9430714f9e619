// NoxMutex on a critical section (recursive by nature), initialised with the owner's spin count.
#include "NoxMutex.h"
#include "VireDiagnostics.h"

NoxMutex::NoxMutex(uint32_t spinCount, const char* ownerName, const char* memberName)
    : m_ownerName(ownerName), m_memberName(memberName) {
    InitializeCriticalSectionAndSpinCount(&m_native, spinCount);
    NoxRegisterMutex(this, ownerName, memberName);
}

NoxMutex::~NoxMutex() { DeleteCriticalSection(&m_native); }

bool NoxMutex::TryLockNative() { return TryEnterCriticalSection(&m_native) != 0; }

void NoxMutex::LockNative() { EnterCriticalSection(&m_native); }

void NoxMutex::UnlockNative() { LeaveCriticalSection(&m_native); }
