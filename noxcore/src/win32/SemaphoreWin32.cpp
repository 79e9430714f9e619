// Semaphore on an unnamed Win32 semaphore with initial count 0 and maximum 1: releasing it while
// it is signalled fails and leaves it signalled, which is the one pending signal it may hold.
#include <cstdlib>

#include "Semaphore.h"

Semaphore::Semaphore() : m_open(true) {
    m_native.handle = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    if (m_native.handle == nullptr) std::abort();
}

Semaphore::~Semaphore() { Close(); }

void Semaphore::Wait() { WaitForSingleObject(m_native.handle, INFINITE); }

bool Semaphore::WaitFor(uint32_t milliseconds) {
    return WaitForSingleObject(m_native.handle, milliseconds) == WAIT_OBJECT_0;
}

void Semaphore::Signal() { ReleaseSemaphore(m_native.handle, 1, nullptr); }

void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    CloseHandle(m_native.handle);
}
