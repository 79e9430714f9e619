// The runtime clock: 10 MHz ticks from the monotonic clock, or a manual clock that moves only
// when a test tells it to. Sleeping is always real time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "NoxActivity.h"
#include "VireRuntimeControl.h"
#include "VireTime.h"

namespace {

struct Clock {
    std::mutex mutex;
    std::condition_variable moved;
    NoxActivity::Waiters waiters;  // the threads that wait on `moved` untimed, for NoxActivity
    bool manual = false;
    uint64_t manualTicks = 0;
    uint64_t nsRemainder = 0;  // AdvanceClockNs keeps what is below one tick
};

Clock& TheClock() {
    static Clock* clock = new Clock;
    return *clock;
}

uint64_t MonotonicTicks() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<uint64_t>(ns) / 100;
}

uint64_t ReadLocked(const Clock& clock) { return clock.manual ? clock.manualTicks : MonotonicTicks(); }

}  // namespace

uint64_t NoxGetTimestamp() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    return ReadLocked(clock);
}

uint64_t NoxGetTimestampFrequency() { return VireRuntime::kTicksPerSecond; }

// Sleeps and the clock waits below are the naps of polling threads (NoxActivity).
void NoxThreadSleep(uint32_t milliseconds) {
    NoxActivity::Nap nap;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace VireRuntime {

void SetManualClock(bool on) {
    Clock& clock = TheClock();
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        if (on == clock.manual) return;
        if (on) clock.manualTicks = MonotonicTicks();
        clock.manual = on;
        clock.nsRemainder = 0;
        clock.waiters.WakeAll();
    }
    clock.moved.notify_all();
}

bool IsManualClock() {
    Clock& clock = TheClock();
    std::lock_guard<std::mutex> lock(clock.mutex);
    return clock.manual;
}

void SetClock(uint64_t ticks) {
    Clock& clock = TheClock();
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        clock.manualTicks = ticks;
        clock.nsRemainder = 0;
        clock.waiters.WakeAll();
    }
    clock.moved.notify_all();
}

void AdvanceClock(uint64_t ticks) {
    Clock& clock = TheClock();
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        clock.manualTicks += ticks;
        clock.waiters.WakeAll();
    }
    clock.moved.notify_all();
}

void AdvanceClockNs(uint64_t nanoseconds) {
    Clock& clock = TheClock();
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        uint64_t total = clock.nsRemainder + nanoseconds % 100;
        clock.manualTicks += nanoseconds / 100 + total / 100;
        clock.nsRemainder = total % 100;
        clock.waiters.WakeAll();
    }
    clock.moved.notify_all();
}

uint64_t WaitForClock(uint64_t ticks, uint32_t timeoutMs) {
    NoxActivity::Nap nap;
    Clock& clock = TheClock();
    std::unique_lock<std::mutex> lock(clock.mutex);
    if (!clock.manual) {
        uint64_t now = MonotonicTicks();
        if (now < ticks) {
            uint64_t waitTicks = ticks - now;
            uint64_t limitTicks = uint64_t{timeoutMs} * 10000;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds((waitTicks < limitTicks ? waitTicks : limitTicks) / 10));
            lock.lock();
        }
        return ReadLocked(clock);
    }
    clock.moved.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return !clock.manual || clock.manualTicks >= ticks; });
    return ReadLocked(clock);
}

// Real time is waited for on the condition variable too, so that a mode change or a wake ends
// the wait at once.
uint64_t WaitForClockUnlessWoken(uint64_t ticks, const std::atomic<bool>& woken) {
    Clock& clock = TheClock();
    std::unique_lock<std::mutex> lock(clock.mutex);
    const bool manual = clock.manual;
    for (;;) {
        if (woken.load() || clock.manual != manual) break;
        if (manual) {
            if (clock.manualTicks >= ticks) break;
            clock.waiters.Rest();
            clock.moved.wait(lock);
            clock.waiters.Resume();
            continue;
        }
        const uint64_t now = MonotonicTicks();
        if (now >= ticks) break;
        NoxActivity::Nap nap;
        clock.moved.wait_for(lock, std::chrono::microseconds((ticks - now + 9) / 10));
    }
    return ReadLocked(clock);
}

// The clock's lock is taken, so that a waiter that has just found `woken` clear is waiting
// already when it is notified.
void WakeClockWaiters() {
    Clock& clock = TheClock();
    {
        std::lock_guard<std::mutex> lock(clock.mutex);
        clock.waiters.WakeAll();
    }
    clock.moved.notify_all();
}

}  // namespace VireRuntime
