// NoxMutex on a critical section (recursive by nature), initialised with the owner's spin count.
#include "NoxMutex.h"
#include "VireDiagnostics.h"

NoxMutex::NoxMutex(uint32_t spinCount, const char* ownerName, const char* memberName)
    : m_ownerName(ownerName), m_memberName(memberName) {
    InitializeCriticalSectionAndSpinCount(&m_native, spinCount);
    NoxRegisterMutex(this, ownerName, memberName);
}

NoxMutex::~NoxMutex() { DeleteCriticalSection(&m_native); }

void NoxMutex::Lock() { EnterCriticalSection(&m_native); }

void NoxMutex::Unlock() { LeaveCriticalSection(&m_native); }
