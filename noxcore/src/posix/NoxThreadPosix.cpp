// NoxThread on pthreads: default attributes, runs at once; below normal priority is a higher
// nice value of the thread (Linux, where nice is per thread).
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "NoxThread.h"

namespace {

// Nice 5 weighs a third of nice 0: a busy worker leaves the host's thread most of a core.
constexpr int kBelowNormalNiceSteps = 5;

void* Trampoline(void* argument) {
    NoxThread::RunCounted(static_cast<NoxThread::Record*>(argument));
    return nullptr;
}

}  // namespace

bool NoxThread::CreateNative(Record* record) {
    return pthread_create(&record->native, nullptr, &Trampoline, record) == 0;
}

bool NoxThread::JoinNative(Record* record) {
    pthread_join(record->native, nullptr);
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
