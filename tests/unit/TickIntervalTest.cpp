#include <gtest/gtest.h>

#include <cstdint>

#include "TestSupport.h"
#include "TickInterval.h"

namespace {

constexpr uint64_t kMs = 1000000;

// The median of the last five intervals; ticks at one clock reading count once; a clock set
// back starts the measuring again.
TEST(TickInterval, MedianOfTheLastIntervalsBetweenTicksAtDifferentTimes) {
    TestSupport::ManualClock clock;
    TickInterval interval;
    interval.OnTick();
    EXPECT_EQ(interval.GetInterval(), 0u) << "one tick has no interval";
    struct Step {
        uint64_t advanceMs;
        uint64_t expectedMs;
    };
    const Step steps[] = {{10, 10}, {0, 10}, {30, 30}, {20, 20}, {20, 20}, {200, 20}, {10, 20}, {10, 20}, {10, 10}};
    for (const Step& step : steps) {
        clock.AdvanceMs(step.advanceMs);
        interval.OnTick();
        EXPECT_EQ(interval.GetInterval(), step.expectedMs * kMs) << "after " << step.advanceMs << " ms";
    }
}

}  // namespace
