// The native handles behind noxcore's primitives. Only noxcore's own sources call the operating
// system on them; everything above sees the primitives' member functions alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "NoxActivity.h"

#if defined(_WIN32)
#  include <windows.h>
namespace NoxNative {
using Mutex = CRITICAL_SECTION;
using Thread = HANDLE;
// The semaphore's auto-reset event, and what noxcore knows of it for NoxActivity in one word
// (SemaphoreWin32.cpp): whether its one signal is pending with nobody resting on it, and its
// resting and woken waiters.
struct Semaphore {
    HANDLE handle;
    std::atomic<uint32_t> state{0};
    std::atomic<bool> reported{false};  // a failed wait has been logged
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
