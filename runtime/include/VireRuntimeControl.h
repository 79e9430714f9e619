// What tests and the demo host can see and steer of the runtime: the memory account and its
// failure switch, the manual clock, and the recorded diagnostics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VireApi.h"

namespace VireRuntime {

struct MemoryCount {
    uint64_t liveBlocks = 0;
    uint64_t liveBytes = 0;
};

VIRE_API std::map<std::string, MemoryCount> MemoryByTag();  // tags with live blocks only
VIRE_API MemoryCount MemoryOfTag(const char* tag);
VIRE_API MemoryCount MemoryTotal();
// The next `count` allocations with exactly this tag return null (0 clears the switch).
VIRE_API void FailAllocations(const char* tag, uint32_t count);
// How many of the failures asked for with this tag have not happened yet.
VIRE_API uint32_t PendingFailures(const char* tag);
// A tracked block (given back with NOXFreeWithTracking, failing like any other) whose bytes
// read 0, zeroed by the system as its pages are first touched rather than all at once.
VIRE_API void* ZeroedAllocationWithTracking(size_t size, const char* tag);

// The runtime clock counts at 10 MHz. Manual mode freezes it at its current reading; from
// then on it moves only through SetClock and AdvanceClock, for every caller of NoxGetTimestamp.
constexpr uint64_t kTicksPerSecond = 10000000;
VIRE_API void SetManualClock(bool on);
VIRE_API bool IsManualClock();
VIRE_API void SetClock(uint64_t ticks);
VIRE_API void AdvanceClock(uint64_t ticks);
VIRE_API void AdvanceClockNs(uint64_t nanoseconds);  // rounded down to whole ticks, remainder kept
// Blocks until the clock reads at least `ticks` or `timeoutMs` of real time pass; returns the
// reading. Lets simulated devices follow a manual clock without spinning.
VIRE_API uint64_t WaitForClock(uint64_t ticks, uint32_t timeoutMs);
// Blocks until the clock reads at least `ticks`, `woken` is set or the clock changes mode;
// returns the reading. No timeout: a simulated device waits here for the end of what it plays
// and sets `woken` (then calls WakeClockWaiters) when anything else changes what it waits for.
VIRE_API uint64_t WaitForClockUnlessWoken(uint64_t ticks, const std::atomic<bool>& woken);
// Ends the waits of WaitForClockUnlessWoken so that they look at their `woken` again.
VIRE_API void WakeClockWaiters();

VIRE_API std::map<std::string, double> Statistics();
VIRE_API double StatisticValue(const char* name);  // 0 for an unknown entry
VIRE_API std::string StatisticDescription(const char* name);
VIRE_API int StatisticType(const char* name);  // -1 for an unknown entry

struct LogLine {
    std::string facility;
    std::string channel;
    std::string text;
    int type = 0;
    int flags = 0;
};
VIRE_API std::vector<LogLine> LogLines();
VIRE_API void ClearLog();
VIRE_API void EchoLog(bool on);  // echo every new line to stderr

VIRE_API std::vector<std::string> Zones();  // every zone name seen, sorted, each once
// Operating-system thread id (Linux's tid) -> the first zone entered on that thread: a worker's
// thread zone. A thread id the system gave again names the newer thread.
VIRE_API std::map<uint64_t, std::string> ZoneThreads();
VIRE_API std::vector<std::pair<std::string, std::string>> Mutexes();  // (owner, member), each pair registered once or more

}  // namespace VireRuntime
