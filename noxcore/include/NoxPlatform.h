// The native handles behind noxcore's primitives. Only noxcore's own sources call the operating
// system on them; everything above sees the primitives' member functions alone.
#pragma once

#include <atomic>

#include "NoxActivity.h"

#if defined(_WIN32)
#  include <windows.h>
namespace NoxNative {
using Mutex = CRITICAL_SECTION;
using Thread = HANDLE;
// The semaphore object, and what noxcore knows of it for NoxActivity: whether its one signal is
// pending with nobody resting on it, and its resting waiters (both behind the guard).
struct Semaphore {
    HANDLE handle;
    std::atomic_flag guard = ATOMIC_FLAG_INIT;
    bool pending = false;
    NoxActivity::Waiters waiters;
};
}  // namespace NoxNative
#else
#  include <pthread.h>
namespace NoxNative {
using Mutex = pthread_mutex_t;
using Thread = pthread_t;
// A semaphore that holds at most one pending signal.
struct Semaphore {
    pthread_mutex_t mutex;
    pthread_cond_t signalled;
    bool pending;
    NoxActivity::Waiters waiters;  // under the mutex
};
}  // namespace NoxNative
#endif
