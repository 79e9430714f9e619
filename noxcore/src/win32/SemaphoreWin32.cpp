// Semaphore on an unnamed auto-reset Win32 event: setting it while it is set leaves it set, which
// is the one pending signal it may hold, and a wait that ends resets it. An event also keeps
// Signal to SetEvent, one of the few calls that the system allows inside a waveOut callback.
#include <cstdlib>

#include "Semaphore.h"

Semaphore::Semaphore() : m_open(true) {
    m_native.handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_native.handle == nullptr) std::abort();
}

Semaphore::~Semaphore() { Close(); }

void Semaphore::Wait() { WaitForSingleObject(m_native.handle, INFINITE); }

bool Semaphore::WaitFor(uint32_t milliseconds) {
    return WaitForSingleObject(m_native.handle, milliseconds) == WAIT_OBJECT_0;
}

void Semaphore::Signal() { SetEvent(m_native.handle); }

void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    CloseHandle(m_native.handle);
}
