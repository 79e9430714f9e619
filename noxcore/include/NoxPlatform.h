// The native handles behind noxcore's primitives. Only noxcore's own sources call the operating
// system on them; everything above sees the primitives' member functions alone.
#pragma once

#if defined(_WIN32)
#  include <windows.h>
namespace NoxNative {
using Mutex = CRITICAL_SECTION;
using Thread = HANDLE;
struct Semaphore { HANDLE handle; };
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
};
}  // namespace NoxNative
#endif
