// NoxThread on pthreads: default attributes, no priority, runs at once.
#include <atomic>

#include "NoxThread.h"

namespace {

std::atomic<uint32_t> g_nextThreadId{1};

void* Trampoline(void* argument) {
    auto* params = static_cast<NoxThread::ParamsBase*>(argument);
    NoxThread::RunCounted(params);
    return nullptr;
}

}  // namespace

bool NoxThread::StartNative(ParamsBase* params) {
    if (pthread_create(&m_native, nullptr, &Trampoline, params) != 0) return false;
    m_id = g_nextThreadId.fetch_add(1);
    m_joinable = true;
    return true;
}

bool NoxThread::Join() {
    if (!m_joinable) return true;
    pthread_join(m_native, nullptr);
    m_joinable = false;
    m_id = 0;
    return true;
}
