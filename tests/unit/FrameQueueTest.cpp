#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "NOXMemory.h"
#include "TestSupport.h"

namespace {

struct TestFrame {
    uint64_t id;
};

// A pool that only counts what comes back; frames are freed on return.
class CountingOwner : public FrameOwner<TestFrame> {
public:
    void Release(TestFrame* frame) override {
        released.fetch_add(1);
        NOXFreeWithTracking(frame);
    }
    std::atomic<uint64_t> released{0};
};

TestFrame* MakeFrame(uint64_t id) {
    auto* frame = static_cast<TestFrame*>(NOXMallocWithTracking(sizeof(TestFrame), "TestFrame", __FILE__, __LINE__));
    frame->id = id;
    return frame;
}

// An encoded frame with only a timestamp, for span limits and plain owning entries.
class TimedPacket : public IEncodedFrame {
public:
    explicit TimedPacket(uint64_t time) : m_time(time) {}
    uint32_t GetFrameCount() const override { return 1; }
    uint64_t GetTimestamp() const override { return m_time; }
    bool IsMarker() const override { return false; }
    bool GetFrameData(uint32_t, const uint8_t**, uint32_t*) const override { return false; }
    bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
    bool IsBeforeSeekTarget() const override { return false; }

private:
    uint64_t m_time;
};

IEncodedFrame* Packet(uint64_t time) { return NOX_NEW(TimedPacket, "TimedPacket", time); }

TEST(FrameQueue, FinishedQueueDrainsInOrderThenNeverWaits) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    {
        FrameQueue<TestFrame> queue(CountLimit{5}, &owner);
        for (uint64_t id = 0; id < 3; ++id) queue.Push(MakeFrame(id));
        queue.Finish();
        for (uint64_t id = 0; id < 3; ++id) {
            FramePtr<TestFrame> entry = queue.Pop();
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->id, id);
        }
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue.Pop());
    }
    EXPECT_EQ(owner.released.load(), 3u);
}

TEST(FrameQueue, PushIntoFinishedQueueHandsTheFrameBackToItsOwner) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{1}, &owner);
    queue.Push(MakeFrame(1));
    queue.Finish();
    queue.Push(MakeFrame(2));  // would block on a full queue if it were not finished
    EXPECT_EQ(owner.released.load(), 1u);
    EXPECT_EQ(queue.GetCount(), 1u);
}

TEST(FrameQueue, FlushEmptiesNewestFirstAndReopens) {
    TestSupport::MemoryBalance balance;
    std::vector<uint64_t> order;
    struct OrderOwner : FrameOwner<TestFrame> {
        std::vector<uint64_t>* order;
        void Release(TestFrame* frame) override {
            order->push_back(frame->id);
            NOXFreeWithTracking(frame);
        }
    } owner;
    owner.order = &order;
    FrameQueue<TestFrame> queue(CountLimit{5}, &owner);
    for (uint64_t id = 0; id < 3; ++id) queue.Push(MakeFrame(id));
    queue.Finish();
    queue.Flush();
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 1, 0}));
    EXPECT_FALSE(queue.IsFinished());
    queue.Push(MakeFrame(7));
    EXPECT_EQ(queue.GetCount(), 1u);
}

TEST(FrameQueue, CloseSurvivesALaterFlush) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{5}, &owner);
    queue.Push(MakeFrame(1));
    queue.Close();
    queue.Flush();
    EXPECT_TRUE(queue.IsFinished());
    EXPECT_EQ(queue.GetCount(), 0u);
    queue.Push(MakeFrame(2));
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_FALSE(queue.Pop());
    EXPECT_EQ(owner.released.load(), 2u);
}

TEST(FrameQueue, PeekAndTakeFront) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{5}, &owner);
    EXPECT_EQ(queue.Peek(0), nullptr);
    EXPECT_FALSE(queue.TakeFront());
    queue.Push(MakeFrame(4));
    ASSERT_NE(queue.Peek(0), nullptr);
    EXPECT_EQ(queue.Peek(0)->id, 4u);
    EXPECT_EQ(queue.Peek(1), nullptr);
    FramePtr<TestFrame> front = queue.TakeFront();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->id, 4u);
    EXPECT_EQ(front.owner(), &owner);
}

TEST(FrameQueue, CountLimitAndFinishedCountAsFull) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{2}, &owner);
    queue.Push(MakeFrame(0));
    EXPECT_FALSE(queue.IsFull());
    queue.Push(MakeFrame(1));
    EXPECT_TRUE(queue.IsFull());
    queue.Flush();
    EXPECT_FALSE(queue.IsFull());
    queue.Finish();
    EXPECT_TRUE(queue.IsFull());
}

TEST(FrameQueue, UnlimitedQueueNeverBlocksItsProducer) {
    TestSupport::MemoryBalance balance;
    FrameQueue<IEncodedFrame> queue(CountLimit{CountLimit::kUnlimited});
    for (uint64_t i = 0; i < 1000; ++i) queue.Push(Packet(i));
    EXPECT_FALSE(queue.IsFull());
    EXPECT_EQ(queue.GetCount(), 1000u);
}

TEST(FrameQueue, SpanLimitBoundaries) {
    struct Case {
        std::vector<uint64_t> times;
        bool full;
    };
    const Case cases[] = {
        {{}, false},
        {{0}, false},
        {{30000000000ull}, false},
        {{0, 29999999999ull}, false},
        {{0, 30000000000ull}, true},
        {{0, 5, 30000000001ull}, true},
        {{40000000000ull, 0}, false},  // negative span: newest before oldest
    };
    TestSupport::MemoryBalance balance;
    for (const Case& c : cases) {
        FrameQueue<IEncodedFrame> queue(SpanLimit{30000000000ll});
        for (uint64_t t : c.times) queue.Push(Packet(t));
        EXPECT_EQ(queue.IsFull(), c.full) << "entries " << c.times.size();
    }
}

TEST(FrameQueue, SetCountLimitReleasesAWaitingProducer) {
    TestSupport::MemoryBalance balance;
    FrameQueue<IEncodedFrame> queue(CountLimit{1});
    queue.Push(Packet(0));
    std::thread producer([&] { queue.Push(Packet(1)); });
    queue.SetCountLimit(30);
    producer.join();
    EXPECT_EQ(queue.GetCount(), 2u);
}

TEST(FrameQueue, HeldLockKeepsAFlushOut) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{5}, &owner);
    queue.Push(MakeFrame(1));
    std::atomic<bool> flushed{false};
    TestSupport::CountedThread flusher;
    {
        ScopedLock hold(queue.GetMutex());
        flusher = TestSupport::CountedThread([&] {
            queue.Flush();
            flushed = true;
        });
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the flusher waits for the lock
        EXPECT_FALSE(flushed.load());
        EXPECT_NE(queue.Peek(0), nullptr);
    }
    flusher.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(queue.GetCount(), 0u);
}

// A producer and a consumer move many frames while a third thread flushes and finishes the
// queue. Every frame must end exactly once (consumed, or handed back by the queue) and the
// consumer must see the frames in the order they were pushed.
class TallyOwner : public FrameOwner<TestFrame> {
public:
    explicit TallyOwner(uint64_t frames) : endings(static_cast<size_t>(frames)) {}
    void Release(TestFrame* frame) override {
        endings[static_cast<size_t>(frame->id)].fetch_add(1);
        NOXFreeWithTracking(frame);
    }
    std::vector<std::atomic<uint32_t>> endings;
};

void RunStress(uint32_t limit) {
    constexpr uint64_t kFrames = 200000;
    TallyOwner owner(kFrames);
    {
        FrameQueue<TestFrame> queue(CountLimit{limit}, &owner);
        std::atomic<bool> producerDone{false};
        bool ordered = true;
        std::thread consumer([&] {
            uint64_t last = 0;
            bool first = true;
            for (;;) {
                FramePtr<TestFrame> entry = queue.Pop();
                if (entry) {
                    if (!first && entry->id <= last) ordered = false;
                    last = entry->id;
                    first = false;
                    continue;
                }
                if (producerDone.load()) return;
                std::this_thread::yield();  // finished by the third thread: wait for its flush
            }
        });
        std::thread disturber([&] {
            uint64_t round = 0;
            while (!producerDone.load()) {
                if (++round % 2 == 0)
                    queue.Finish();
                else
                    queue.Flush();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (uint64_t id = 0; id < kFrames; ++id) queue.Push(MakeFrame(id));
        producerDone = true;
        disturber.join();
        queue.Finish();
        consumer.join();
        EXPECT_TRUE(ordered);
    }
    uint64_t wrong = 0;
    for (auto& count : owner.endings) wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0u) << "frames not ended exactly once";
}

TEST(FrameQueue, StressConservesFramesWithLimitOne) {
    TestSupport::MemoryBalance balance;
    RunStress(1);
}

TEST(FrameQueue, StressConservesFramesWithLimitFive) {
    TestSupport::MemoryBalance balance;
    RunStress(5);
}

// The lost wake-up of a single shared semaphore: limit 1, the consumer about to wait on an
// empty queue while the producer pushes twice and waits on a full one. Both must progress.
TEST(FrameQueue, ProducerAndConsumerNeverWaitForEachOtherForGood) {
    TestSupport::MemoryBalance balance;
    for (int round = 0; round < 200; ++round) {
        CountingOwner owner;
        FrameQueue<TestFrame> queue(CountLimit{1}, &owner);
        std::thread consumer([&] {
            for (int i = 0; i < 50; ++i) EXPECT_TRUE(queue.Pop());
        });
        for (uint64_t id = 0; id < 50; ++id) queue.Push(MakeFrame(id));
        consumer.join();
    }
}

}  // namespace

namespace {

// PushIf asks its predicate under the queue's lock each time it is about to append: a frame
// waiting on a full queue is disposed of when the answer changes before there is room.
TEST(FrameQueue, PushIfDisposesOfAFrameNoLongerWanted) {
    TestSupport::MemoryBalance balance;
    CountingOwner owner;
    FrameQueue<TestFrame> queue(CountLimit{1}, &owner);
    EXPECT_FALSE(queue.PushIf(MakeFrame(1), [] { return false; }));
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(owner.released.load(), 1u);

    queue.Push(MakeFrame(2));
    std::atomic<bool> wanted{true};
    bool queued = true;
    std::thread producer([&] { queued = queue.PushIf(MakeFrame(3), [&] { return wanted.load(); }); });
    {
        ScopedLock hold(queue.GetMutex());  // the way a seek changes its answer, then flushes
        wanted = false;
        queue.Flush();
    }
    producer.join();
    EXPECT_FALSE(queued);
    EXPECT_EQ(queue.GetCount(), 0u);
    EXPECT_EQ(owner.released.load(), 3u);
}

}  // namespace

// A consumer whose input has ended waits until something can change that: a flush (a seek
// reopens the queue), a flush it has not seen yet, or its own reason to stop. A close brings
// nothing more: the consumer rests on until it is stopped.
TEST(FrameQueue, WaitWhileEndedEndsOnWhatCanBringMoreInput) {
    enum class Wake { Flush, FlushThenFinish, CloseThenStop, Stop };
    for (Wake wake : {Wake::Flush, Wake::FlushThenFinish, Wake::CloseThenStop, Wake::Stop}) {
        FrameQueue<TestFrame> queue(CountLimit{4});
        queue.Finish();
        std::atomic<bool> stop{false};
        std::atomic<bool> returned{false};
        const uint64_t seen = queue.GetFlushCount();
        TestSupport::CountedThread consumer([&] {
            queue.WaitWhileEnded(seen, [&] { return !stop.load(); });
            returned.store(true);
        });
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
        EXPECT_FALSE(returned.load());
        switch (wake) {
            case Wake::Flush: queue.Flush(); break;
            case Wake::FlushThenFinish:  // the queue ends again before the consumer looks
                queue.Flush();
                queue.Finish();
                break;
            case Wake::CloseThenStop:
                queue.Close();
                EXPECT_TRUE(TestSupport::WaitForWorkersToWait());
                EXPECT_FALSE(returned.load());
                stop.store(true);
                queue.WakeConsumer();
                break;
            case Wake::Stop:
                stop.store(true);
                queue.WakeConsumer();
                break;
        }
        consumer.join();
        EXPECT_TRUE(returned.load());
    }
    // Nothing to wait for: a queue that is not finished, or a flush since the count was read.
    FrameQueue<TestFrame> open(CountLimit{4});
    open.WaitWhileEnded(open.GetFlushCount(), [] { return true; });
    FrameQueue<TestFrame> flushed(CountLimit{4});
    const uint64_t before = flushed.GetFlushCount();
    flushed.Flush();
    flushed.Finish();
    flushed.WaitWhileEnded(before, [] { return true; });
}
