// Semaphore with at most one pending signal, on a pthread mutex and condition variable.
#include <cstdlib>

#include "Semaphore.h"

Semaphore::Semaphore() : m_open(true) {
    m_native.pending = false;
    if (pthread_mutex_init(&m_native.mutex, nullptr) != 0 || pthread_cond_init(&m_native.signalled, nullptr) != 0)
        std::abort();
}

Semaphore::~Semaphore() { Close(); }

void Semaphore::Wait() {
    pthread_mutex_lock(&m_native.mutex);
    while (!m_native.pending) pthread_cond_wait(&m_native.signalled, &m_native.mutex);
    m_native.pending = false;
    pthread_mutex_unlock(&m_native.mutex);
}

void Semaphore::Signal() {
    pthread_mutex_lock(&m_native.mutex);
    m_native.pending = true;
    pthread_mutex_unlock(&m_native.mutex);
    pthread_cond_signal(&m_native.signalled);
}

void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    pthread_cond_destroy(&m_native.signalled);
    pthread_mutex_destroy(&m_native.mutex);
}
