#include <gtest/gtest.h>

#include "Stopwatch.h"
#include "TestSupport.h"
#include "VireRuntimeControl.h"
#include "VireTime.h"

namespace {

TEST(Stopwatch, NeverStartedReadsZero) {
    TestSupport::ManualClock clock;
    Stopwatch watch;
    clock.AdvanceMs(5);
    EXPECT_EQ(watch.GetElapsed(), 0u);
    EXPECT_FALSE(watch.IsPaused());
}

TEST(Stopwatch, CountsInWholeMicroseconds) {
    TestSupport::ManualClock clock;
    Stopwatch watch;
    watch.Start();
    clock.AdvanceNs(1234567);  // 12,345 ticks of 100 ns
    EXPECT_EQ(watch.GetElapsed(), 1234000u);
}

TEST(Stopwatch, NestedPausesNeedAsManyResumes) {
    TestSupport::ManualClock clock;
    Stopwatch watch;
    watch.Start();
    clock.AdvanceMs(10);
    watch.Pause();
    watch.Pause();
    clock.AdvanceMs(10);
    EXPECT_EQ(watch.GetElapsed(), 10000000u);
    watch.Resume();
    EXPECT_TRUE(watch.IsPaused());
    clock.AdvanceMs(10);
    EXPECT_EQ(watch.GetElapsed(), 10000000u);
    watch.Resume();
    EXPECT_FALSE(watch.IsPaused());
    clock.AdvanceMs(10);
    EXPECT_EQ(watch.GetElapsed(), 20000000u);
}

TEST(Stopwatch, StartWhilePausedRestartsFromZeroAndStaysPaused) {
    TestSupport::ManualClock clock;
    Stopwatch watch;
    watch.Start();
    clock.AdvanceMs(10);
    watch.Pause();
    watch.Start();
    clock.AdvanceMs(10);
    EXPECT_TRUE(watch.IsPaused());
    EXPECT_EQ(watch.GetElapsed(), 0u);
    watch.Resume();
    clock.AdvanceMs(3);
    EXPECT_EQ(watch.GetElapsed(), 3000000u);
}

TEST(Stopwatch, PausedBeforeFirstStartRunsOnlyAfterResume) {
    TestSupport::ManualClock clock;
    Stopwatch watch;
    watch.Pause();
    clock.AdvanceMs(10);
    watch.Start();
    clock.AdvanceMs(10);
    EXPECT_EQ(watch.GetElapsed(), 0u);
    watch.Resume();
    clock.AdvanceMs(7);
    EXPECT_EQ(watch.GetElapsed(), 7000000u);
}

// A clock that goes back (the manual clock switched off after running ahead of the real one)
// gives no negative spans: running or paused in between, the elapsed time never drops below what
// it was, and never wraps to near 2^64.
TEST(Stopwatch, AClockThatGoesBackGivesNoNegativeElapsedTime) {
    TestSupport::ManualClock clock;
    const uint64_t now = NoxGetTimestamp();
    for (bool pauseInBetween : {false, true}) {
        VireRuntime::SetClock(now + 50000000);  // 5 s ahead
        Stopwatch watch;
        watch.Start();
        clock.AdvanceMs(20);
        VireRuntime::SetClock(now);  // 5 s back
        EXPECT_EQ(watch.GetElapsed(), 0u);
        if (pauseInBetween) {
            watch.Pause();
            watch.Resume();
        }
        clock.AdvanceMs(10);
        EXPECT_LE(watch.GetElapsed(), 10000000u) << pauseInBetween;
    }
}

}  // namespace
