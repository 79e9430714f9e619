#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "HeldStarter.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "Semaphore.h"
#include "TestSupport.h"
#include "TrackableContainer.h"
#include "VireRuntimeControl.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace {

// The count is atomic because Run executes on the started thread while the test reads it from its
// own.
struct Worker {
    std::atomic<int> runs{0};
    void Run() { runs.fetch_add(1); }
};

TEST(NoxThread, RunsTheMethodAndFreesItsParameterRecord) {
    // Declared first and so destroyed last, after the thread and the worker have gone.
    TestSupport::MemoryBalance balance;
    Worker worker;
    NoxThread thread;
    ASSERT_TRUE(thread.Start(&Worker::Run, &worker));
    EXPECT_TRUE(thread.IsJoinable());
    thread.Join();
    EXPECT_FALSE(thread.IsJoinable());
    EXPECT_EQ(worker.runs.load(), 1);
    // Checked after Join, since until then the running thread may still hold its record.
    EXPECT_EQ(TestSupport::LiveBlocks("NoxThread::params"), 0u);
}

TEST(NoxThread, StartReportsAParameterRecordThatCannotBeAllocated) {
    TestSupport::MemoryBalance balance;
    Worker worker;
    NoxThread thread;
    VireRuntime::FailAllocations("NoxThread::params", 1);
    EXPECT_FALSE(thread.Start(&Worker::Run, &worker));
    EXPECT_FALSE(thread.IsJoinable());
    EXPECT_EQ(worker.runs.load(), 0);
}

TEST(NoxThread, MovedThreadIsJoinedThroughItsNewObject) {
    Worker worker;
    NoxThread first;
    ASSERT_TRUE(first.Start(&Worker::Run, &worker));
    // Both objects are destroyed at the end of the test, and destroying a joinable one ends the
    // process, so the move must leave `first` not joinable.
    NoxThread second(std::move(first));
    EXPECT_FALSE(first.IsJoinable());
    EXPECT_TRUE(second.IsJoinable());
    second.Join();
}

// A worker whose thread the starter thread makes: what ran, and the refused handler's calls.
struct DeferredWorker {
    std::atomic<int> runs{0};
    std::atomic<int> refusals{0};
    NoxThread thread;
    void Run() { runs.fetch_add(1); }
    void Refused() { refusals.fetch_add(1); }
    // Last thing on its thread: the starter thread is to join it.
    void RunAndAskToBeJoined() {
        runs.fetch_add(1);
        thread.JoinSoon();
    }
    bool Start() { return thread.StartDeferred(&DeferredWorker::Run, this, &DeferredWorker::Refused); }
};

// Made by the starter thread, or, refused by the system, handled there instead; either way the
// object is joinable until Join, which frees the record.
TEST(NoxThread, DeferredStartRunsTheMethodOrTheRefusedHandler) {
    TestSupport::MemoryBalance balance;
    for (uint32_t refusals : {0u, 1u}) {
        SCOPED_TRACE(refusals);
        DeferredWorker worker;
        NoxThread::RefuseNextStarts(refusals);
        ASSERT_TRUE(worker.Start());
        EXPECT_TRUE(worker.thread.IsJoinable());
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return worker.runs.load() + worker.refusals.load() == 1; }));
        if (refusals > 0) {
            EXPECT_TRUE(TestSupport::WaitUntil([&] { return worker.thread.HasEnded(); }));
        } else {
            EXPECT_FALSE(worker.thread.HasEnded()) << "a thread that runs is not joined by the starter";
        }
        EXPECT_TRUE(worker.thread.Join());
        EXPECT_FALSE(worker.thread.IsJoinable());
        EXPECT_EQ(worker.runs.load(), refusals == 0 ? 1 : 0);
        EXPECT_EQ(worker.refusals.load(), refusals == 0 ? 0 : 1);
        EXPECT_EQ(NoxThread::RefusalsLeft(), 0u);
    }
    EXPECT_EQ(TestSupport::LiveBlocks("NoxThread::params"), 0u);
}

TEST(NoxThread, DeferredStartReportsARecordThatCannotBeAllocated) {
    TestSupport::MemoryBalance balance;
    DeferredWorker worker;
    VireRuntime::FailAllocations("NoxThread::params", 1);
    EXPECT_FALSE(worker.Start());
    EXPECT_FALSE(worker.thread.IsJoinable());
    EXPECT_EQ(worker.refusals.load(), 0);
}

// Joined while the starter thread has not got to it (held meanwhile): the thread is taken off
// its list and never made, and the Join does not wait for the starter.
TEST(NoxThread, JoinBeforeTheStarterGetsToItTakesTheThreadBack) {
    TestSupport::MemoryBalance balance;
    DeferredWorker taken;
    DeferredWorker later;
    {
        TestSupport::HeldStarter held;
        ASSERT_TRUE(held.Holds());
        ASSERT_TRUE(taken.Start());
        ASSERT_TRUE(later.Start());
        EXPECT_TRUE(taken.thread.Join());
        EXPECT_FALSE(taken.thread.IsJoinable());
    }
    EXPECT_TRUE(later.thread.Join());
    EXPECT_EQ(taken.runs.load(), 0);
    EXPECT_EQ(taken.refusals.load(), 0);
    EXPECT_EQ(later.runs.load(), 1);
}

// A thread that asks to be joined as it ends is joined by the starter thread, whether or not the
// starter has seen it made yet; its owner's Join then only frees the record.
TEST(NoxThread, ThreadThatAsksToBeJoinedIsJoinedByTheStarter) {
    TestSupport::MemoryBalance balance;
    for (int round = 0; round < 20; ++round) {
        DeferredWorker worker;
        ASSERT_TRUE(worker.thread.StartDeferred(&DeferredWorker::RunAndAskToBeJoined, &worker,
                                                &DeferredWorker::Refused));
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return worker.thread.HasEnded(); }));
        EXPECT_TRUE(worker.thread.Join());
        EXPECT_EQ(worker.runs.load(), 1);
    }
}

TEST(NoxThreadDeathTest, DestroyingAJoinableThreadEndsTheProcess) {
    // This style runs the test binary afresh for the child instead of continuing from a fork,
    // which matters when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Worker worker;
            NoxThread thread;
            thread.Start(&Worker::Run, &worker);
        },
        "");
}

// How urgently the calling thread is scheduled: higher runs first (minus the nice value on
// POSIX, the thread priority on Windows).
int CurrentUrgency() {
#if defined(_WIN32)
    return GetThreadPriority(GetCurrentThread());
#else
    return -getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
#endif
}

#if defined(_WIN32)
constexpr int kLeastUrgent = THREAD_PRIORITY_IDLE;
#else
constexpr int kLeastUrgent = -19;  // nice 19
#endif
#if defined(_WIN32) || defined(__linux__)
constexpr bool kPrioritiesDiffer = true;
#else
constexpr bool kPrioritiesDiffer = false;
#endif

struct UrgencyProbe {
    std::atomic<int> urgency{0};
    void Run() { urgency.store(CurrentUrgency()); }
};

// A worker started below normal priority yields to its starter's threads (unless they already
// run at the lowest); one started normally runs as they do. Other POSIX systems than Linux
// keep every thread as it is.
TEST(NoxThread, BelowNormalPriorityRunsLessUrgentlyThanItsStarter) {
    for (NoxThreadPriority priority : {NoxThreadPriority::Normal, NoxThreadPriority::BelowNormal}) {
        UrgencyProbe probe;
        NoxThread thread;
        ASSERT_TRUE(thread.Start(&UrgencyProbe::Run, &probe, priority));
        thread.Join();
        if (priority == NoxThreadPriority::Normal) {
            EXPECT_EQ(probe.urgency.load(), CurrentUrgency());
        } else if (kPrioritiesDiffer && CurrentUrgency() > kLeastUrgent) {
            EXPECT_LT(probe.urgency.load(), CurrentUrgency());
        }
    }
}

// Registered once per (owner, member): every player's mutexes of one kind share an entry, so
// that the registrations of a long-running process do not grow with the players it made.
TEST(NoxMutex, IsRecursiveAndRegistered) {
    NoxMutex mutex(100, "OwnerUnderTest", "m_memberUnderTest");
    NoxMutex another(100, "OwnerUnderTest", "m_memberUnderTest");
    mutex.Lock();
    mutex.Lock();
    mutex.Unlock();
    mutex.Unlock();
    size_t found = 0;
    for (const auto& entry : VireRuntime::Mutexes())
        found += entry.first == "OwnerUnderTest" && entry.second == "m_memberUnderTest";
    EXPECT_EQ(found, 1u);
}

TEST(ScopedLock, EarlyUnlockIsNotRepeated) {
    NoxMutex mutex(0, "OwnerUnderTest", "m_scoped");
    {
        ScopedLock lock(mutex);
        lock.Unlock();
        // The check needs another thread: the mutex is recursive, so this one could lock it again
        // even if it were still held.
        std::thread other([&] {
            ScopedLock inner(mutex);  // would block for good if the mutex were still held
        });
        other.join();
    }
    std::thread after([&] { ScopedLock inner(mutex); });
    after.join();
}

TEST(Semaphore, HoldsAtMostOnePendingSignal) {
    Semaphore semaphore;
    semaphore.Signal();
    semaphore.Signal();
    semaphore.Wait();  // the first signal
    std::atomic<bool> woke{false};
    TestSupport::CountedThread waiter([&] {
        semaphore.Wait();
        woke = true;
    });
    // Without this wait, `woke` could be false merely because the waiter had not started yet.
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the waiter is in its wait
    EXPECT_FALSE(woke.load()) << "the second signal should have been lost";
    semaphore.Signal();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

// A timed wait takes a pending signal, one that comes while it waits, or gives up when none
// comes at all.
TEST(Semaphore, WaitForTakesASignalOrGivesUp) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.WaitFor(1)) << "no signal";
    semaphore.Signal();
    EXPECT_TRUE(semaphore.WaitFor(0)) << "a pending signal";
    EXPECT_FALSE(semaphore.WaitFor(0)) << "taken by the wait before";
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = semaphore.WaitFor(60000); });
    // Signalling earlier could leave a pending signal, which would only repeat the case above.
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the waiter is in its wait
    semaphore.Signal();
    waiter.join();
    EXPECT_TRUE(woke.load()) << "a signal during the wait";
}

// As a device callback signals: from a thread noxcore does not count, many times over, each
// signal either waking the waiter or pending for its next wait; the waiter sees every round.
TEST(Semaphore, SignalsFromAnUncountedThreadWakeACountedWaiterEveryRound) {
    Semaphore toWaiter;
    Semaphore toSignaller;
    constexpr int kRounds = 200;
    std::atomic<int> rounds{0};
    TestSupport::CountedThread waiter([&] {
        for (int i = 0; i < kRounds; ++i) {
            toWaiter.Wait();
            rounds.fetch_add(1);
            toSignaller.Signal();
        }
    });
    std::thread signaller([&] {
        for (int i = 0; i < kRounds; ++i) {
            toWaiter.Signal();
            toSignaller.Wait();
        }
    });
    signaller.join();
    waiter.join();
    EXPECT_EQ(rounds.load(), kRounds);
    EXPECT_FALSE(toWaiter.WaitFor(0)) << "no signal left over";
}

#if defined(_WIN32)
// A wait that the system cannot carry out (here on a semaphore closed already) is an error that
// noxcore logs, once, and returns as a failure, never as a signal or a timeout to wait again on.
TEST(Semaphore, AFailedWaitIsLoggedOnceAndReturnsFailure) {
    VireRuntime::ClearLog();
    Semaphore semaphore;
    semaphore.Close();
    EXPECT_FALSE(semaphore.Wait());
    EXPECT_FALSE(semaphore.WaitFor(60000));
    int failures = 0;
    for (const VireRuntime::LogLine& line : VireRuntime::LogLines())
        if (line.facility == "noxcore" && line.text.find("Semaphore: the wait failed") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 1);
}
#endif

TEST(TrackableVector, GrowsByHalfOnItsOwnTag) {
    TestSupport::MemoryBalance balance;
    {
        TrackableVector<int> vector("TrackableVectorTest::m_items");
        // Each growth adds half the capacity rounded down, but at least 1: 1 becomes 2, 4 becomes
        // 6, 6 becomes 9. The tenth push finds 9 full and gets 9 + 4 = 13.
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(vector.push_back(i));
        // Capacities 1, 2, 3, 4, 6, 9, 13.
        EXPECT_EQ(vector.capacity(), 13u);
        EXPECT_EQ(vector[9], 9);
        EXPECT_EQ(TestSupport::LiveBlocks("TrackableVectorTest::m_items"), 1u);
        vector.erase(vector.begin() + 2);
        EXPECT_EQ(vector.size(), 9u);
        EXPECT_EQ(vector[2], 3);
    }
    EXPECT_EQ(TestSupport::LiveBlocks("TrackableVectorTest::m_items"), 0u);
}

TEST(TrackableVector, KeepsAtMost63TagCharacters) {
    std::string longTag(100, 'x');
    TrackableVector<int> vector(longTag.c_str());
    EXPECT_EQ(std::string(vector.tag()), std::string(63, 'x'));
}

TEST(TrackableVector, RefusedGrowthLeavesTheVectorUnchanged) {
    TestSupport::MemoryBalance balance;
    TrackableVector<int> vector("TrackableVectorTest::m_refused");
    ASSERT_TRUE(vector.push_back(1));
    // One element fills the capacity of 1, so the next push must allocate and meets the refusal.
    // That uses up the single failure, and the last push succeeds.
    VireRuntime::FailAllocations("TrackableVectorTest::m_refused", 1);
    EXPECT_FALSE(vector.push_back(2));
    EXPECT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0], 1);
    EXPECT_TRUE(vector.push_back(2));
}

}  // namespace
