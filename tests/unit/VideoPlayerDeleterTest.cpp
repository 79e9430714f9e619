// Deferred destruction: a dropped player returns at once, its controller is destroyed on a thread
// of its own while the stream and the sink stay referenced, and the record is reaped on a later
// tick; allocation and thread failures destroy on the calling thread instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "VideoPlayerTestSupport.h"

namespace {

using namespace VideoPlayerTests;

// Holds the teardown of every controller with a sink inside the sink's Stop, and notes whether a
// teardown ran on the test's thread. Teardowns are let go in the order they arrived, the first
// `count` of them by Release(count), all by Open. (The fakes record events unguarded, so
// teardowns that record must not run side by side outside the gate.)
class TeardownGate {
public:
    TeardownGate() : m_testThread(std::this_thread::get_id()) {
        TheWorld().onSinkStop = [this] {
            const int ticket = m_entered.fetch_add(1) + 1;
            if (std::this_thread::get_id() == m_testThread) m_onTestThread.store(true);
            while (m_released.load() < ticket) std::this_thread::yield();
        };
    }
    // Every gated teardown must have been reaped by then.
    ~TeardownGate() { TheWorld().onSinkStop = nullptr; }
    void Open() { m_released.store(INT32_MAX); }
    void Release(int count) { m_released.store(count); }
    bool WaitForEntries(int count) {
        return TestSupport::WaitUntil([&] { return m_entered.load() >= count; });
    }
    bool RanOnTestThread() const { return m_onTestThread.load(); }

private:
    const std::thread::id m_testThread;
    std::atomic<int> m_entered{0};
    std::atomic<int> m_released{0};
    std::atomic<bool> m_onTestThread{false};
};

// Ticks until `count` records are pending.
bool ReapUntilPending(size_t count) {
    return TestSupport::WaitUntil([count] {
        VireRuntime::Tick();
        return VideoPlayerDeleter::PendingCount() == count;
    });
}

class VideoPlayerDeleterTest : public PlayerFixture {
protected:
    ~VideoPlayerDeleterTest() override {
        for (IVireStream* other : m_otherStreams) other->Release();
    }
    // Another player with a stream and a sink of its own (a stream is read by one player at a time).
    Player* StartAnother(std::vector<Sink*>& sinks) {
        Player* another = Player::New();
        sinks.push_back(Sink::New());
        m_otherStreams.push_back(VireRuntime::CreateMemoryStream(kStreamBytes, sizeof kStreamBytes));
        EXPECT_TRUE(another->Initialize(m_otherStreams.back(), sinks.back(), 0, false).Succeeded());
        return another;
    }

private:
    std::vector<IVireStream*> m_otherStreams;
};

TEST_F(VideoPlayerDeleterTest, DroppedPlayerReturnsAtOnceAndIsReapedOnceItsControllerIsGone) {
    Initialize(true);
    const int32_t streamReferences = stream->GetRefCount();
    const int32_t sinkReferences = sink->GetRefCount();
    const int64_t players = VireRuntime::InstanceCount("_videoplayer.VideoPlayer");
    TeardownGate gate;
    player->Release();
    player = nullptr;
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.VideoPlayer"), players - 1);
    ASSERT_TRUE(gate.WaitForEntries(1));
    EXPECT_FALSE(gate.RanOnTestThread());
    for (int tick = 0; tick < 3; ++tick) Tick();
    EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 1u);
    // The player let go of its references; the record keeps one each while the controller lives.
    EXPECT_EQ(stream->GetRefCount(), streamReferences);
    EXPECT_EQ(sink->GetRefCount(), sinkReferences);
    EXPECT_EQ(TestSupport::LiveBlocks("PlayerData"), 1u);
    gate.Open();
    ReapAll();
    EXPECT_EQ(stream->GetRefCount(), streamReferences - 1);
    EXPECT_EQ(sink->GetRefCount(), sinkReferences - 1);
    EXPECT_EQ(TestSupport::LiveBlocks("PlayerData"), 0u);
    EXPECT_EQ(TestSupport::LiveBlocks("VideoPlayerDeleter::m_players"), 0u);
}

TEST_F(VideoPlayerDeleterTest, PlayersDroppedInOneTickAreTornDownInParallelAndReapedIndependently) {
    Initialize(true);
    std::vector<Sink*> sinks;
    std::vector<Player*> players{player, StartAnother(sinks), StartAnother(sinks)};
    player = nullptr;
    sinks.insert(sinks.begin(), sink);
    sink = nullptr;
    TeardownGate gate;
    for (size_t i = 0; i < players.size(); ++i) {
        players[i]->Release();
        ASSERT_TRUE(gate.WaitForEntries(static_cast<int>(i) + 1));
    }
    Tick();
    EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 3u);  // all three are being destroyed at once
    for (int finished = 1; finished <= 3; ++finished) {
        gate.Release(finished);
        ASSERT_TRUE(ReapUntilPending(3 - static_cast<size_t>(finished)));
        EXPECT_EQ(sinks[static_cast<size_t>(finished) - 1]->GetRefCount(), 1);  // released at the reaping
        if (finished < 3) {
            EXPECT_EQ(sinks.back()->GetRefCount(), 2);
        }
    }
    for (Sink* other : sinks) other->Release();
}

TEST_F(VideoPlayerDeleterTest, FinishedRecordsAreReapedWhileAnUnfinishedOneStays) {
    std::vector<Sink*> sinks;
    Player* blocked = StartAnother(sinks);
    TeardownGate gate;
    blocked->Release();
    ASSERT_TRUE(gate.WaitForEntries(1));
    player->Release();  // never initialised: its thread has nothing to destroy
    player = nullptr;
    EXPECT_TRUE(ReapUntilPending(1));
    EXPECT_EQ(sinks[0]->GetRefCount(), 2);  // still held for the blocked teardown
    gate.Open();
    ReapAll();
    EXPECT_EQ(sinks[0]->GetRefCount(), 1);
    sinks[0]->Release();
}

// A player's stream is given up on its teardown thread as soon as its controller is gone: the
// next player on the stream may read it before any tick reaps the record.
TEST_F(VideoPlayerDeleterTest, TheStreamIsGivenUpAsSoonAsTheControllerIsGone) {
    Initialize(true);
    Player* next = Player::New();
    EXPECT_FALSE(next->Initialize(stream, nullptr, 0, false).Succeeded()) << "a live player reads it";
    TeardownGate gate;
    player->Release();
    player = nullptr;
    ASSERT_TRUE(gate.WaitForEntries(1));
    ASSERT_TRUE(next->Initialize(stream, nullptr, 0, false).Succeeded()) << "its player is gone";
    INoxStream* claimed = Parser().stream;
    std::atomic<int32_t> read{-2};
    std::thread reader([&] {  // the next player's reader: it waits for its turn
        char byte = 0;
        read.store(claimed->Read(&byte, 1));
    });
    EXPECT_EQ(read.load(), -2) << "the reader waits while the teardown holds the stream";
    gate.Open();
    reader.join();  // no tick: the teardown thread gave the stream up
    EXPECT_EQ(read.load(), 1);
    EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 1u);
    next->Release();
    ReapAll();
}

// At exit the pending teardowns get a bounded wait; one that does not finish is left behind
// with a log line, and a later tick still reaps it should it finish.
TEST_F(VideoPlayerDeleterTest, ShutdownLeavesAStuckTeardownBehindWithALogLine) {
    Initialize(true);
    TeardownGate gate;
    VireRuntime::ClearLog();
    player->Release();
    player = nullptr;
    ASSERT_TRUE(gate.WaitForEntries(1));
    VideoPlayerDeleter::Shutdown(50);
    EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 1u);
    int lines = 0;
    for (const VireRuntime::LogLine& line : VireRuntime::LogLines())
        if (line.text == "VideoPlayerDeleter: a player's teardown did not finish at exit; it is left behind") ++lines;
    EXPECT_EQ(lines, 1);
    gate.Open();
    ReapAll();
}

TEST_F(VideoPlayerDeleterTest, NoRecordOrNoThreadDestroysTheControllerOnTheCallingThread) {
    for (const char* tag : {"PlayerData", "NoxThread::params"}) {
        SCOPED_TRACE(tag);
        if (player == nullptr) player = Player::New();
        Initialize(true);
        const int32_t streamReferences = stream->GetRefCount();
        const int32_t sinkReferences = sink->GetRefCount();
        TeardownGate gate;
        gate.Open();
        VireRuntime::FailAllocations(tag, 1);
        player->Release();
        player = nullptr;
        VireRuntime::FailAllocations(tag, 0);
        EXPECT_TRUE(gate.RanOnTestThread());
        EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 0u);
        EXPECT_EQ(stream->GetRefCount(), streamReferences - 1);
        EXPECT_EQ(sink->GetRefCount(), sinkReferences - 1);
    }
}

}  // namespace
