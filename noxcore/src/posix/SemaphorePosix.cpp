// Semaphore with at most one pending signal, on a pthread mutex and condition variable.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "Semaphore.h"

// The condition variable measures timed waits on the monotonic clock, which no change of the
// system's time moves.
Semaphore::Semaphore() : m_open(true) {
    m_native.pending = false;
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0 || pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) != 0 ||
        pthread_mutex_init(&m_native.mutex, nullptr) != 0 || pthread_cond_init(&m_native.signalled, &attributes) != 0)
        std::abort();
    pthread_condattr_destroy(&attributes);
}

Semaphore::~Semaphore() { Close(); }

// A pending signal that a woken waiter has yet to take is left to it: a newcomer rests.
bool Semaphore::Wait() {
    pthread_mutex_lock(&m_native.mutex);
    if (!m_native.pending || m_native.waiters.woken > 0) {
        m_native.waiters.Rest();
        do pthread_cond_wait(&m_native.signalled, &m_native.mutex);
        while (!m_native.pending);
        m_native.waiters.Resume();
    }
    m_native.pending = false;
    pthread_mutex_unlock(&m_native.mutex);
    return true;
}

bool Semaphore::WaitFor(uint32_t milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t nanoseconds = static_cast<uint64_t>(deadline.tv_nsec) + uint64_t{milliseconds % 1000} * 1000000;
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000 + nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    pthread_mutex_lock(&m_native.mutex);
    while (!m_native.pending) {
        if (pthread_cond_timedwait(&m_native.signalled, &m_native.mutex, &deadline) == ETIMEDOUT) break;
    }
    const bool signalled = m_native.pending;
    m_native.pending = false;
    pthread_mutex_unlock(&m_native.mutex);
    return signalled;
}

void Semaphore::Signal() {
    pthread_mutex_lock(&m_native.mutex);
    if (!m_native.pending) {
        m_native.pending = true;
        m_native.waiters.WakeOne();
    }
    pthread_mutex_unlock(&m_native.mutex);
    pthread_cond_signal(&m_native.signalled);
}

void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    pthread_cond_destroy(&m_native.signalled);
    pthread_mutex_destroy(&m_native.mutex);
}
