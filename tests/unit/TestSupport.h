// Helpers shared by the unit tests: fixture paths, the manual clock, the memory account.
#pragma once

#include <gtest/gtest.h>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <chrono>
#include <string>
#include <system_error>

#include "NoxActivity.h"
#include "VireRuntimeControl.h"
#include "VireTime.h"

namespace TestSupport {

inline std::string MediaPath(const std::string& name) { return std::string(VP_MEDIA_DIR) + "/" + name; }
inline std::string PeerMediaPath(const std::string& name) { return std::string(VP_PEER_MEDIA_DIR) + "/" + name; }

// Switches the runtime to its manual clock for one scope, starting at a fixed reading.
class ManualClock {
public:
    explicit ManualClock(uint64_t startTicks = 1000000000) {
        VireRuntime::SetManualClock(true);
        VireRuntime::SetClock(startTicks);
    }
    ~ManualClock() { VireRuntime::SetManualClock(false); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void AdvanceNs(uint64_t ns) { VireRuntime::AdvanceClockNs(ns); }
    void AdvanceMs(uint64_t ms) { VireRuntime::AdvanceClockNs(ms * 1000000); }
};

// Waits until `done()` holds, looking every millisecond; false when `guardMs` ran out. The
// guard only stops a hang: such waits normally end within milliseconds. Under wine, with the
// whole suite in parallel, every wait and wake-up queues at wine's one server process, and a
// few pictures through the decoder have been seen to take more than 20 s.
inline bool WaitUntil(const std::function<bool()>& done, uint32_t guardMs = 60000) {
    for (uint32_t waited = 0; waited < guardMs; ++waited) {
        if (done()) return true;
        NoxThreadSleep(1);
    }
    return done();
}

#if defined(__linux__)
// Whether a thread of this process other than the calling one is running or ready to run, read
// from the thread states Linux publishes.
inline bool OtherThreadsRunning() {
    const std::filesystem::path tasks("/proc/self/task");
    const std::string own = std::to_string(static_cast<long>(gettid()));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        if (task.path().filename() == own) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;  // the thread ended meanwhile
        const size_t nameEnd = text.rfind(')');
        if (nameEnd != std::string::npos && text.compare(nameEnd + 1, 3, " R ") == 0) return true;
    }
    return false;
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
// Linux: two looks in a row, a moment apart, find no other thread running or ready; a thread
// woken by another is ready to run from that moment, so a hand-over never looks idle.
// Elsewhere (Windows and wine publish no thread states): NoxActivity's counts, over two quiet
// stretches in a row, so that what a polling thread did on its last look has been seen by the
// others too. The counted threads are the NoxThreads, the runtime's device threads and the
// tests' CountedThreads; a wake counts from the moment it is given.
inline bool WaitForWorkersToWait(uint32_t guardMs = 60000) {
#if defined(__linux__)
    int quietLooks = 0;
    for (uint32_t waited = 0; waited < guardMs * 2 && quietLooks < 2; ++waited) {
        quietLooks = OtherThreadsRunning() ? 0 : quietLooks + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return quietLooks >= 2;
#else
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

// A test's helper thread that WaitForWorkersToWait counts among the workers.
class CountedThread {
public:
    template <class Body>
    explicit CountedThread(Body body) {
        NoxActivity::ThreadStarting();
        m_thread = std::thread([body] {
            NoxActivity::ThisThreadIsCounted();
            body();
            NoxActivity::ThreadEnded();
        });
    }
    CountedThread() = default;
    CountedThread(CountedThread&&) = default;
    CountedThread& operator=(CountedThread&&) = default;
    void join() { m_thread.join(); }

private:
    std::thread m_thread;
};

inline uint64_t LiveBlocks(const char* tag) { return VireRuntime::MemoryOfTag(tag).liveBlocks; }
inline uint64_t LiveBlocksTotal() { return VireRuntime::MemoryTotal().liveBlocks; }

// Fails the test when it leaves tracked blocks behind that were not live at its start.
class MemoryBalance {
public:
    MemoryBalance() : m_before(LiveBlocksTotal()) {}
    ~MemoryBalance() { EXPECT_EQ(LiveBlocksTotal(), m_before) << Describe(); }
    static std::string Describe() {
        std::string text = "live tracked blocks:";
        for (const auto& entry : VireRuntime::MemoryByTag())
            text += " " + entry.first + "=" + std::to_string(entry.second.liveBlocks);
        return text;
    }

private:
    uint64_t m_before;
};

}  // namespace TestSupport
