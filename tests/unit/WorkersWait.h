// Whether the other threads of the process all wait: the workers have done all they can until
// something changes. Shared by the unit tests and the pipeline fuzz target; free of GoogleTest.
#pragma once

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "NoxActivity.h"

namespace TestSupport {

#if defined(__linux__)
// Whether a thread of this process other than the calling one is running or ready to run, read
// from the thread states Linux publishes. A thread in an uninterruptible wait (D: a page fault
// waiting for the process's memory map, a read from disk) goes on by itself, so it counts as
// running; only the interruptible sleep of a futex or a poll is a wait for something to change.
// Plain system calls: the fuzz target looks several times a tick, under sanitizers.
inline bool OtherThreadsRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const long own = static_cast<long>(gettid());
    bool running = false;
    while (dirent* task = readdir(tasks)) {
        const long thread = std::strtol(task->d_name, nullptr, 10);
        if (thread <= 0 || thread == own) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", thread);
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;  // the thread ended meanwhile
        char text[1024];
        const ssize_t length = read(file, text, sizeof text - 1);
        close(file);
        if (length <= 0) continue;
        text[length] = '\0';
        const char* nameEnd = std::strrchr(text, ')');
        if (nameEnd != nullptr && (std::strncmp(nameEnd + 1, " R ", 3) == 0 || std::strncmp(nameEnd + 1, " D ", 3) == 0)) {
            running = true;
            break;
        }
    }
    closedir(tasks);
    return running;
}
#endif

#if !defined(__linux__)
// Whether two looks at NoxActivity make one quiet stretch: every counted thread rested at both,
// no wait ended in between, and every nap going on at the first has ended (a polling thread has
// looked again since).
inline bool QuietBetween(const NoxActivity::Look& first, const NoxActivity::Look& second) {
    return first.resting == first.threads && second.resting == second.threads && second.wakes == first.wakes &&
           second.oldestNap >= first.napTicket;
}
#endif

// Returns once every other thread of the process waits: the workers have done all they can until
// something changes, however slow or busy the machine. False when the guard, a guard against a
// hang only, ran out.
// Linux: two looks in a row (`quietLooksWanted`), `lookPause` apart (0: the processor is yielded
// between them), find no other thread running or ready; a thread woken by another is ready to
// run from that moment, so a hand-over never looks idle.
// Elsewhere (Windows and wine publish no thread states): NoxActivity's counts, over two quiet
// stretches in a row, so that what a polling thread did on its last look has been seen by the
// others too. The counted threads are the NoxThreads, the runtime's device threads and the
// tests' CountedThreads; a wake counts from the moment it is given.
inline bool WaitForWorkersToWait(uint32_t guardMs = 60000,
                                 std::chrono::microseconds lookPause = std::chrono::microseconds(500),
                                 int quietLooksWanted = 2) {
#if defined(__linux__)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    int quietLooks = 0;
    while (quietLooks < quietLooksWanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        quietLooks = OtherThreadsRunning() ? 0 : quietLooks + 1;
        if (lookPause.count() > 0)
            std::this_thread::sleep_for(lookPause);
        else
            std::this_thread::yield();
    }
    return true;
#else
    (void)lookPause;
    (void)quietLooksWanted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    int quietStretches = 0;
    NoxActivity::Look first = NoxActivity::Take();
    while (quietStretches < 2) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const NoxActivity::Look second = NoxActivity::Take();
        if (first.resting != first.threads || second.wakes != first.wakes || second.resting != second.threads) {
            quietStretches = 0;
            first = second;
        } else if (QuietBetween(first, second)) {
            ++quietStretches;
            first = second;
        }
    }
    return true;
#endif
}

}  // namespace TestSupport
