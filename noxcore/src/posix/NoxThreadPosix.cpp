// NoxThread on pthreads: default attributes, runs at once; below normal priority is a higher
// nice value of the thread (Linux, where nice is per thread).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "NoxThread.h"

namespace {

std::atomic<uint32_t> g_nextThreadId{1};

// Nice 5 weighs a third of nice 0: a busy worker leaves the host's thread most of a core.
constexpr int kBelowNormalNiceSteps = 5;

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

void NoxThread::LowerCurrentThreadPriority() {
#if defined(__linux__)
    const auto thread = static_cast<id_t>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    if (errno == 0) setpriority(PRIO_PROCESS, thread, nice + kBelowNormalNiceSteps);
#endif
}
