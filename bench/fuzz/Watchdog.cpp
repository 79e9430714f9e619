/*
 * A single background thread sleeps on a condition variable until a run is armed, then waits for
 * that run's deadline or for news of a change. Arm, Disarm and the destructor change the shared
 * state under the mutex, and the thread tests it again after each wake. When a deadline passes
 * with the run still armed, the thread signals the other threads one after another to print their
 * stacks, then aborts.
 */
#include "Watchdog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <csignal>
#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VP_WATCHDOG_SANITIZER_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VP_WATCHDOG_SANITIZER_STACKS 1
#endif
#endif
#if defined(VP_WATCHDOG_SANITIZER_STACKS)
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace {

// Unset, non-numeric, zero and negative values all give the default; "90" gives 90 s and "abc"
// parses as 0, so 60 s.
std::chrono::seconds LimitFromEnvironment() {
    const char* text = std::getenv("VP_FUZZ_WATCHDOG_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return seconds > 0 ? std::chrono::seconds(seconds) : Watchdog::kDefaultLimit;
}

#if defined(__linux__)
// Each thread prints its own stack from a signal handler, one thread at a time. libFuzzer takes
// SIGUSR1 and SIGUSR2; a real-time signal is free.
std::atomic<bool> g_stackPrinted{false};

int StackSignal() { return SIGRTMIN + 5; }

void PrintOwnStack(int) {
    std::fprintf(stderr, "--- thread %ld:\n", static_cast<long>(syscall(SYS_gettid)));
#if defined(VP_WATCHDOG_SANITIZER_STACKS)
    __sanitizer_print_stack_trace();
#else
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
#endif
    std::fflush(stderr);
    // Set last, after the flush, because PrintEveryThreadsStack moves on to the next thread once
    // it sees this.
    g_stackPrinted.store(true);
}

void PrintEveryThreadsStack() {
    struct sigaction action = {};
    action.sa_handler = &PrintOwnStack;
    sigemptyset(&action.sa_mask);
    sigaction(StackSignal(), &action, nullptr);
    const long own = syscall(SYS_gettid);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (dirent* entry = readdir(tasks)) {
        const long thread = std::strtol(entry->d_name, nullptr, 10);
        // The entries "." and ".." parse as 0 and are skipped here, as is the calling thread.
        if (thread <= 0 || thread == own) continue;
        g_stackPrinted.store(false);
        if (syscall(SYS_tgkill, getpid(), thread, StackSignal()) != 0) continue;  // it ended meanwhile
        // Up to 2000 sleeps of 1 ms, so a thread that never answers holds up the report by about 2
        // s.
        for (int waited = 0; waited < 2000 && !g_stackPrinted.load(); ++waited) usleep(1000);
        if (!g_stackPrinted.load()) std::fprintf(stderr, "--- thread %ld did not print its stack\n", thread);
    }
    closedir(tasks);
}
#else
void PrintEveryThreadsStack() { std::fprintf(stderr, "(the threads' stacks are printed on Linux only)\n"); }
#endif

}  // namespace

Watchdog& Watchdog::Instance() {
    static Watchdog watchdog;
    return watchdog;
}

// The thread is the last member declared, so the mutex, flags and limit exist before Watch uses
// them.
Watchdog::Watchdog() : m_limit(LimitFromEnvironment()), m_thread([this] { Watch(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void Watchdog::Arm(const std::string& what) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        m_what = what;
        m_deadline = std::chrono::steady_clock::now() + m_limit;
    }
    m_changed.notify_all();
}

// Nothing is notified: the thread may sleep on to the old deadline, finds the flag cleared and
// waits for the next Arm.
void Watchdog::Disarm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
}

void Watchdog::Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!m_armed) {
            // A timeout alone is not enough, since a new Arm may have moved the deadline before
            // the thread got the mutex back.
            m_changed.wait(lock);
        } else if (m_changed.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed &&
                   std::chrono::steady_clock::now() >= m_deadline) {
            Bite();
        }
    }
}

// Runs with the mutex held, so a run that finishes during the report blocks in Disarm and the
// process still aborts.
void Watchdog::Bite() {
    std::fprintf(stderr, "pipeline fuzz watchdog: %s has not ended within %lld s; every thread's stack follows\n",
                 m_what.c_str(), static_cast<long long>(m_limit.count()));
    std::fflush(stderr);
    PrintEveryThreadsStack();
    std::fprintf(stderr, "pipeline fuzz watchdog: aborting\n");
    std::abort();
}
