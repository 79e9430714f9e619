// What the threads of the process are doing, as far as noxcore's primitives (and the runtime's
// own waits) can tell: how many counted threads there are and how many of them rest in a wait.
// A test reads it to know that every worker has done all it can (TestSupport::
// WaitForWorkersToWait) where the system publishes no thread states (Windows, wine).
//
// A wake is accounted by the thread that gives it (a Signal, an Unlock), at once: a thread that
// was woken but has not run yet never looks as if it rested. Threads that poll (sleeps, timed
// waits) rest in a Nap: they rest, but may find work whenever they wake, so a reader waits until
// every nap it saw has ended. A thread in NoxThread::Join counts as busy.
//
// Counted threads are the NoxThreads, from Start to the end of their body, and any other thread
// that declares itself with ThreadStarting/ThreadEnded (a test's helpers, the runtime's device).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace NoxActivity {

// The counts one look at the process gives.
struct Look {
    uint64_t wakes;       // waits ended or ending so far, naps not included
    int32_t threads;      // counted threads alive
    int32_t resting;      // threads in a wait (not woken yet) or a nap
    uint64_t napTicket;   // the ticket the next nap will draw
    uint64_t oldestNap;   // the ticket of the oldest nap still going on (napTicket if none)
};

constexpr int kNapSlots = 64;

struct State {
    std::atomic<int32_t> threads{0};
    std::atomic<int32_t> resting{0};
    std::atomic<uint64_t> wakes{0};
    std::atomic<uint64_t> napTicket{1};
    std::atomic<uint64_t> naps[kNapSlots] = {};  // the tickets of the naps going on, 0 when free
};

// One state per process: noxcore and the runtime are static libraries in the executables that
// read it (the Linux runtime, a shared library, keeps its own, which nothing reads there).
inline State& TheState() {
    static State state;
    return state;
}

// Thread-local values of libraries that an interpreter loads at run time (the script modules
// and the runtime): with the static TLS model they are read without __tls_get_addr, whose
// handling in the thread sanitizer's runtime can fault for the blocks of late-loaded libraries.
// The loader keeps a surplus of static TLS for such libraries; a few bytes fit in it.
#if defined(__ELF__)
#define NOX_STATIC_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define NOX_STATIC_THREAD_LOCAL thread_local
#endif

// Whether the calling thread is counted: only counted threads' rests are.
inline NOX_STATIC_THREAD_LOCAL bool t_counted = false;

// The creator counts the thread before it exists (so that it is busy from the start); the thread
// marks itself counted first thing, and counts its end last.
inline void ThreadStarting() { TheState().threads.fetch_add(1); }
inline void ThisThreadIsCounted() { t_counted = true; }
inline void ThreadEnded() {
    t_counted = false;
    TheState().threads.fetch_sub(1);
}

// One resting thread stops resting: woken by another thread, or resuming on its own. The rest
// ends before the wake is counted, so that a look never finds the old rest with the new count.
inline void RestEnds() {
    TheState().resting.fetch_sub(1);
    TheState().wakes.fetch_add(1);
}

// The waiters of one object that rest until another thread wakes them, and those woken that
// have not resumed yet. The owner keeps the record under a lock of its own (Semaphore) or
// behind a SpinGuard.
struct Waiters {
    int32_t resting = 0;
    int32_t woken = 0;

    // The caller is about to block.
    void Rest() {
        if (!t_counted) return;
        ++resting;
        TheState().resting.fetch_add(1);
    }
    // A wake reaches one resting waiter, if there is one.
    void WakeOne() {
        if (resting == 0) return;
        --resting;
        ++woken;
        RestEnds();
    }
    void WakeAll() {
        while (resting > 0) WakeOne();
    }
    // A waiter returns from its wait; one not woken by WakeOne stops resting on its own.
    void Resume() {
        if (!t_counted) return;
        if (woken > 0) {
            --woken;
        } else if (resting > 0) {
            --resting;
            RestEnds();
        }
    }
};

// A tiny lock for a Waiters record (or its owner's few fields beside it) whose owner has no lock of its own to keep it under.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SpinGuard() { m_flag.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_flag& m_flag;
};

// A sleep or a timed wait of a polling thread, for its scope. With every slot taken the nap is
// not counted as rest (a reader then sees a busy thread, never a falsely idle one).
class Nap {
public:
    Nap() {
        if (!t_counted) return;
        State& state = TheState();
        const uint64_t ticket = state.napTicket.fetch_add(1);
        for (int i = 0; i < kNapSlots; ++i) {
            uint64_t free = 0;
            if (state.naps[i].compare_exchange_strong(free, ticket)) {
                m_slot = i;
                state.resting.fetch_add(1);
                return;
            }
        }
    }
    ~Nap() {
        if (m_slot < 0) return;
        State& state = TheState();
        state.resting.fetch_sub(1);
        state.naps[m_slot].store(0);
    }
    Nap(const Nap&) = delete;
    Nap& operator=(const Nap&) = delete;

private:
    int m_slot = -1;
};

inline Look Take() {
    State& state = TheState();
    Look look{};
    look.wakes = state.wakes.load();
    look.napTicket = state.napTicket.load();
    look.threads = state.threads.load();
    look.resting = state.resting.load();
    look.oldestNap = look.napTicket;
    for (const auto& nap : state.naps) {
        const uint64_t ticket = nap.load();
        if (ticket != 0 && ticket < look.oldestNap) look.oldestNap = ticket;
    }
    return look;
}

}  // namespace NoxActivity
