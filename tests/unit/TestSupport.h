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
#include "WorkersWait.h"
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
