/*
 * Tests of the runtime's tracked allocator, its clock, and its statistics, log and zone records,
 * made through their public calls. What these calls count is reached by name and can outlast one
 * test, so the tests use names starting with RuntimeTest, compare a statistic with its earlier
 * value, or clear the log first. Clock tests put a manual clock in place, move it by hand and read
 * it back, so that the expected times are exact. Where a wait is tested, a second thread takes
 * part and is joined before the clock goes out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include <thread>

#include "AudioSinkTestSupport.h"
#include "TestSupport.h"
#include "VireDiagnostics.h"
#include "VireMemory.h"
#include "VireRuntimeControl.h"
#include "VireTime.h"

namespace {

TEST(RuntimeMemory, CountsLiveBlocksAndBytesPerTag) {
    TestSupport::MemoryBalance balance;
    void* a = NOXMallocWithTracking(100, "RuntimeTest/a", __FILE__, __LINE__);
    void* b = NOXMallocWithTracking(28, "RuntimeTest/a", __FILE__, __LINE__);
    VireRuntime::MemoryCount count = VireRuntime::MemoryOfTag("RuntimeTest/a");
    // Both blocks count under the one tag: 100 + 28 = 128 bytes as requested, with no allocator
    // overhead in the figure.
    EXPECT_EQ(count.liveBlocks, 2u);
    EXPECT_EQ(count.liveBytes, 128u);
    NOXFreeWithTracking(a);
    NOXFreeWithTracking(b);
    // Freeing null must be accepted and must not disturb the tag's count, which is read next.
    NOXFreeWithTracking(nullptr);
    EXPECT_EQ(VireRuntime::MemoryOfTag("RuntimeTest/a").liveBlocks, 0u);
    // A tag leaves the map with its last block; it does not stay there with a count of zero.
    EXPECT_EQ(VireRuntime::MemoryByTag().count("RuntimeTest/a"), 0u);
}

TEST(RuntimeMemory, FailsTheNextAllocationsOfOneTagOnly) {
    TestSupport::MemoryBalance balance;
    VireRuntime::FailAllocations("RuntimeTest/failing", 2);
    void* other = NOXMallocWithTracking(8, "RuntimeTest/other", __FILE__, __LINE__);
    EXPECT_NE(other, nullptr);
    // The allocation under the other tag used up none of the two failures. Each refused one below
    // takes one, 2 to 1 to 0, and the third succeeds.
    EXPECT_EQ(VireRuntime::PendingFailures("RuntimeTest/failing"), 2u);
    EXPECT_EQ(NOXMallocWithTracking(8, "RuntimeTest/failing", __FILE__, __LINE__), nullptr);
    EXPECT_EQ(VireRuntime::PendingFailures("RuntimeTest/failing"), 1u);
    EXPECT_EQ(NOXMallocWithTracking(8, "RuntimeTest/failing", __FILE__, __LINE__), nullptr);
    EXPECT_EQ(VireRuntime::PendingFailures("RuntimeTest/failing"), 0u);
    void* third = NOXMallocWithTracking(8, "RuntimeTest/failing", __FILE__, __LINE__);
    EXPECT_NE(third, nullptr);
    NOXFreeWithTracking(other);
    NOXFreeWithTracking(third);
}

// Zeroed blocks, small and large (a texture's pixels: the large ones are carved from a reserve of
// address space): every one reads zero when it is had, also where a block freed before was
// written, and blocks live at once never overlap.
TEST(RuntimeMemory, ZeroedBlocksReadZeroAndNeverOverlap) {
    TestSupport::MemoryBalance balance;
    // The sizes run from a few bytes to 8,294,400; the last, 3,000,007, is no multiple of a page,
    // so its end lies inside one.
    const size_t sizes[] = {24, size_t{1} << 20, 1920 * 1080 * 4, 3 * 1000 * 1000 + 7};
    auto allZero = [](const uint8_t* block, size_t size) {
        // A stride of 4093 is just under 4096, so no full 4 KiB page is skipped, and the last byte
        // is read separately for the tail. The size must not be zero.
        for (size_t i = 0; i < size; i += 4093)
            if (block[i] != 0) return false;
        return block[size - 1] == 0;
    };
    // The later rounds allocate after blocks full of non-zero bytes were freed, so memory reused
    // without being zeroed would show.
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t*> blocks;
        for (size_t size : sizes) {
            auto* block = static_cast<uint8_t*>(VireRuntime::ZeroedAllocationWithTracking(size, "RuntimeTest/zeroed"));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(allZero(block, size)) << size << " in round " << round;
            blocks.push_back(block);
        }
        // All blocks are filled, with 1 to 4, before the first is checked: had two overlapped, the
        // later fill would have replaced the earlier block's number.
        for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], static_cast<int>(i + 1), sizes[i]);
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_TRUE(blocks[i][0] == i + 1 && blocks[i][sizes[i] - 1] == i + 1) << "block " << i << " was overwritten";
        EXPECT_EQ(VireRuntime::MemoryOfTag("RuntimeTest/zeroed").liveBlocks, blocks.size());
        // Freed in another order each round, so that the reserve's free ranges join both ways.
        if (round % 2 == 1) std::reverse(blocks.begin(), blocks.end());
        for (uint8_t* block : blocks) NOXFreeWithTracking(block);
    }
}

TEST(RuntimeClock, ManualClockMovesOnlyWhenTold) {
    TestSupport::ManualClock clock(5000);
    // Ten million ticks a second, so one tick is 100 ns; the clock tests below count in these.
    EXPECT_EQ(NoxGetTimestampFrequency(), 10000000u);
    EXPECT_EQ(NoxGetTimestamp(), 5000u);
    // Real time passes here, and the manual clock must not pick it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(NoxGetTimestamp(), 5000u);
    VireRuntime::AdvanceClock(7);
    EXPECT_EQ(NoxGetTimestamp(), 5007u);
    clock.AdvanceNs(150);  // 1 tick, 50 ns kept
    clock.AdvanceNs(50);   // the kept 50 ns make a tick
    // 5007 + 1 + 1: without the 50 ns kept from the first step, neither step's remainder would
    // count and this would read 5008.
    EXPECT_EQ(NoxGetTimestamp(), 5009u);
}

TEST(RuntimeClock, WaitForClockReturnsWhenTheManualClockGetsThere) {
    TestSupport::ManualClock clock(0);
    std::thread advancer([] {
        // The delay makes it likely that the main thread is already waiting when the clock moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        VireRuntime::AdvanceClock(500);
    });
    EXPECT_EQ(VireRuntime::WaitForClock(500, 10000), 500u);
    advancer.join();
}

// The wait a simulated device makes: it ends when the manual clock gets there, when it is woken,
// or when the clock changes mode, and on the real clock when the time has come; never otherwise.
TEST(RuntimeClock, WaitForClockUnlessWokenEndsOnTheClockAWakeOrAModeChange) {
    // One way for a wait to end: release brings it about, and manual tells which clock the wait
    // runs on.
    struct Case {
        const char* what;
        std::function<void(std::atomic<bool>&)> release;
        bool manual;
    };
    // Only the first case moves the clock past the target; in the next two it still stands at 499,
    // so the wait has to end for its own reason. The wake sets its flag before rousing the
    // waiters, so that they find it set.
    const Case cases[] = {
        {"the manual clock gets there", [](std::atomic<bool>&) { VireRuntime::AdvanceClock(500); }, true},
        {"a wake", [](std::atomic<bool>& woken) { woken.store(true); VireRuntime::WakeClockWaiters(); }, true},
        {"back to the real clock", [](std::atomic<bool>&) { VireRuntime::SetManualClock(false); }, true},
        {"the real clock gets there", [](std::atomic<bool>&) {}, false},
    };
    for (const Case& c : cases) {
        TestSupport::ManualClock clock(0);
        // The switch comes before the target is computed, because the target must be read from the
        // clock that is waited on.
        if (!c.manual) VireRuntime::SetManualClock(false);
        std::atomic<bool> woken{false};
        std::atomic<bool> returned{false};
        const uint64_t target = c.manual ? 500 : NoxGetTimestamp() + 20 * 10000;  // 20 ms ahead
        // The thread uses the flags by reference, so it is joined at the end of each pass, before
        // they go.
        std::thread waiter([&] {
            VireRuntime::WaitForClockUnlessWoken(target, woken);
            returned.store(true);
        });
        if (c.manual) {
            // One tick short of the target of 500, so the waiter must still be held. The first
            // case then adds 500, which makes 999.
            VireRuntime::AdvanceClock(499);
            EXPECT_TRUE(AudioSinkTest::StaysFalse([&] { return returned.load(); })) << c.what << ": not before";
            c.release(woken);
        }
        EXPECT_TRUE(AudioSinkTest::WaitUntil([&] { return returned.load(); }, 20000)) << c.what;
        if (!c.manual) {
            EXPECT_GE(NoxGetTimestamp(), target) << c.what;
        }
        waiter.join();
    }
}

TEST(RuntimeClock, RealClockIsMonotonic) {
    uint64_t first = NoxGetTimestamp();
    NoxThreadSleep(2);
    // 2 ms at 100 ns a tick are 20,000 ticks.
    EXPECT_GE(NoxGetTimestamp() - first, 20000u);
}

TEST(RuntimeDiagnostics, StatisticsAccumulateByName) {
    static NoxStaticStatisticsEntry entry("RuntimeTest/statistic", false, 3, "a statistic for tests");
    // The value is kept under its name while the process runs, so only the difference is checked;
    // this also holds when the test is repeated.
    double before = VireRuntime::StatisticValue("RuntimeTest/statistic");
    entry.Add(2);
    entry.Add(0.5);
    EXPECT_DOUBLE_EQ(VireRuntime::StatisticValue("RuntimeTest/statistic") - before, 2.5);
    EXPECT_EQ(VireRuntime::StatisticType("RuntimeTest/statistic"), 3);
    EXPECT_EQ(VireRuntime::StatisticDescription("RuntimeTest/statistic"), "a statistic for tests");
    EXPECT_STREQ(entry.GetName(), "RuntimeTest/statistic");
}

TEST(RuntimeDiagnostics, StatisticsStopwatchAddsElapsedMilliseconds) {
    static NoxStaticStatisticsEntry entry("RuntimeTest/stopwatch", false, 3, "");
    // On the manual clock the elapsed time is exactly 12 ms, whatever the test itself takes.
    TestSupport::ManualClock clock;
    double before = VireRuntime::StatisticValue("RuntimeTest/stopwatch");
    {
        // The watch adds its time when it is destroyed, so the inner scope has to close before the
        // statistic is read.
        NoxStatisticsStopwatch watch(entry);
        clock.AdvanceMs(12);
    }
    EXPECT_DOUBLE_EQ(VireRuntime::StatisticValue("RuntimeTest/stopwatch") - before, 12.0);
}

TEST(RuntimeDiagnostics, LogLinesAreFormattedAndCaptured) {
    // Lines logged earlier would break the exact count of one below.
    VireRuntime::ClearLog();
    NOX::LogFuncChannel(NOX::LogChannel{"facility", "Main"}, 0, 0, "value %d of %s", 3, "three");
    auto lines = VireRuntime::LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].facility, "facility");
    EXPECT_EQ(lines[0].channel, "Main");
    EXPECT_EQ(lines[0].text, "value 3 of three");
    VireRuntime::ClearLog();
    EXPECT_TRUE(VireRuntime::LogLines().empty());
}

TEST(RuntimeDiagnostics, ZoneNamesAreRecordedOnce) {
    { tmTaskletZone zone(2, "RuntimeTest::Zone"); }
    { tmTaskletZone zone(2, "RuntimeTest::Zone"); }
    int seen = 0;
    // Each comparison adds 0 or 1, so this counts the entries of that name.
    for (const auto& name : VireRuntime::Zones()) seen += name == "RuntimeTest::Zone";
    EXPECT_EQ(seen, 1);
}

}  // namespace
