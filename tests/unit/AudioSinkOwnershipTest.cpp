// Both audio sinks handed between playbacks: the last to start a sink owns it; the previous
// owner's queue is let go before Start returns, and its Stop, Pause and Resume no longer reach
// the sink; an owner that stops first leaves the sink to the next one with the next one's pauses.
// Also the clock once the audio has ended, which holds while the sink is paused. On the manual
// clock, with the runtime's waveOut device and engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "AudioSinkTestSupport.h"
#include "Sonus2Sink.h"
#include "TestSupport.h"
#include "VireDeviceControl.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "WaveOutAudioSink.h"

namespace {

using AudioSinkTest::HostSink;
using AudioSinkTest::MakeMetadata;
using AudioSinkTest::PcmQueue;
using AudioSinkTest::WaitUntil;

constexpr int32_t kChannel = 3;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kTenth = 4800;  // samples per channel in a tenth of a second
constexpr uint64_t kMs = 1000000;

void SetUpSink(WaveOutAudioSink&) {}
void SetUpSink(Sonus2Sink& sink) {
    sink.SetEngine(VireRuntime::Sonus2GetAudioFunction(), VireRuntime::Sonus2GetPositionFunction(), kChannel);
}

template <class Sink>
class AudioSinkOwnership : public ::testing::Test {
protected:
    void SetUp() override {
        VireRuntime::WaveOutRefuseOpen(false);
        VireRuntime::Sonus2Reset();
        SetUpSink(*m_sink);
    }
    void TearDown() override { VireRuntime::Sonus2Reset(); }

    // A playback's queue: a time marker and `tenths` tenths of a second of stereo samples.
    static std::unique_ptr<PcmQueue> MakeQueue(uint64_t marker, int tenths, bool finished) {
        auto pcm = std::make_unique<PcmQueue>();
        pcm->PushMarker(marker);
        for (int i = 0; i < tenths; ++i) pcm->PushFrame(kTenth, 2, marker);
        if (finished) pcm->queue.Finish();
        return pcm;
    }
    // Starts as the controller does: with the pause it holds while buffering, then resumes.
    void StartAndResume(const void* owner, PcmQueue& pcm) {
        m_sink->Start(owner, 1, &m_metadata, &pcm.queue);
        m_sink->Resume(owner);
    }
    // The tick hands the engine its halves; the devices play by the clock.
    bool PlayUntil(uint64_t position) {
        return WaitUntil([&] {
            VireRuntime::Tick();
            if (m_sink->GetPosition() >= position) return true;
            m_clock.AdvanceMs(5);
            return false;
        });
    }

    TestSupport::MemoryBalance m_balance;
    TestSupport::ManualClock m_clock;
    AudioMetadata m_metadata = MakeMetadata(2, kRate);
    HostSink<Sink> m_sink;
    const int m_first = 1;
    const int m_second = 2;
};

using SinkClasses = ::testing::Types<WaveOutAudioSink, Sonus2Sink>;
TYPED_TEST_SUITE(AudioSinkOwnership, SinkClasses);

// The newer playback starts the sink while the older one plays: the older one's queue may go at
// once, and nothing the older one does afterwards reaches the sink.
TYPED_TEST(AudioSinkOwnership, ANewerStartTakesTheSinkOverFromAPlayingOwner) {
    auto& sink = *this->m_sink;
    std::unique_ptr<PcmQueue> older = this->MakeQueue(0, 10, false);
    this->StartAndResume(&this->m_first, *older);
    ASSERT_TRUE(this->PlayUntil(50 * kMs));

    std::unique_ptr<PcmQueue> newer = this->MakeQueue(20000 * kMs, 10, true);
    sink.Start(&this->m_second, 1, &this->m_metadata, &newer->queue);
    EXPECT_FALSE(sink.IsOwnedBy(&this->m_first));
    EXPECT_TRUE(sink.IsOwnedBy(&this->m_second));
    older.reset();  // let go already: the sink's worker must not touch it again
    EXPECT_EQ(sink.GetPosition(), 20000 * kMs) << "the newer playback's clock";

    sink.Pause(&this->m_first);
    sink.Stop(&this->m_first);  // the older playback's teardown
    EXPECT_TRUE(sink.IsOwnedBy(&this->m_second));
    sink.Resume(&this->m_second);  // the newer one's own pause was the only one
    ASSERT_TRUE(this->PlayUntil(20100 * kMs)) << "plays for the newer playback";
    sink.Pause(&this->m_second);
    sink.Resume(&this->m_first);  // not the owner: the newer one's pause stays
    const uint64_t paused = sink.GetPosition();
    for (int i = 0; i < 150; ++i) {
        VireRuntime::Tick();
        this->m_clock.AdvanceMs(10);
    }
    // The engine plays on what it holds (two halves at most); the device stops at once. Resumed,
    // the sink would have played on to the end of the second of audio.
    EXPECT_LE(sink.GetPosition(), paused + 400 * kMs) << "the newer playback's pause holds";
    sink.Resume(&this->m_second);
    newer->queue.Finish();
    sink.Stop(&this->m_second);
    EXPECT_FALSE(sink.IsOwnedBy(&this->m_second));
}

// The older playback's teardown stops the sink first: the newer one starts it afresh with its own
// pause count, whatever the older one held.
TYPED_TEST(AudioSinkOwnership, AnOwnerThatStopsFirstLeavesTheSinkToTheNextWithItsOwnPauses) {
    auto& sink = *this->m_sink;
    std::unique_ptr<PcmQueue> older = this->MakeQueue(0, 10, false);
    this->StartAndResume(&this->m_first, *older);
    ASSERT_TRUE(this->PlayUntil(50 * kMs));
    sink.Pause(&this->m_first);
    sink.Pause(&this->m_first);  // paused by its player as well, when it is dropped
    older->queue.Close();
    sink.Stop(&this->m_first);
    older.reset();

    std::unique_ptr<PcmQueue> newer = this->MakeQueue(7000 * kMs, 5, true);
    this->StartAndResume(&this->m_second, *newer);
    ASSERT_TRUE(this->PlayUntil(7200 * kMs)) << "not held by the older playback's pauses";
    ASSERT_TRUE(WaitUntil([&] {
        VireRuntime::Tick();
        this->m_clock.AdvanceMs(5);
        return sink.IsFinished();
    })) << "the newer playback plays to its end";
    sink.Stop(&this->m_second);
}

// Ten playbacks in a row on one sink, each starting it while the previous one still plays.
TYPED_TEST(AudioSinkOwnership, TenPlaybacksInARowEachTakingTheSinkOver) {
    auto& sink = *this->m_sink;
    int owners[10];
    std::unique_ptr<PcmQueue> previous;
    for (int i = 0; i < 10; ++i) {
        const uint64_t start = static_cast<uint64_t>(i) * 1000 * kMs;
        std::unique_ptr<PcmQueue> current = this->MakeQueue(start, 3, true);
        this->StartAndResume(&owners[i], *current);
        if (previous) {
            EXPECT_FALSE(sink.IsOwnedBy(&owners[i - 1])) << i;
            sink.Stop(&owners[i - 1]);  // the previous teardown changes nothing now
        }
        previous = std::move(current);
        ASSERT_TRUE(this->PlayUntil(start + 100 * kMs)) << i;
    }
    sink.Stop(&owners[9]);
}

// Start, Stop, Pause and Resume of two playbacks on two threads at once, while the main thread
// reads the position: no call waits for good and nothing races.
TYPED_TEST(AudioSinkOwnership, ControlCallsFromSeveralThreadsAtOnce) {
    auto& sink = *this->m_sink;
    std::unique_ptr<PcmQueue> queues[2] = {this->MakeQueue(0, 2, true), this->MakeQueue(5000 * kMs, 2, true)};
    std::atomic<int> running{2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const void* owner = t == 0 ? &this->m_first : &this->m_second;
            for (int round = 0; round < 50; ++round) {
                sink.Start(owner, 1, &this->m_metadata, &queues[t]->queue);
                sink.Resume(owner);
                sink.Pause(owner);
                sink.Stop(owner);
            }
            running.fetch_sub(1);
        });
    }
    EXPECT_TRUE(WaitUntil([&] {
        VireRuntime::Tick();
        sink.GetPosition();
        sink.IsFinished();
        return running.load() == 0;
    }));
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(sink.IsOwnedBy(&this->m_first));
    EXPECT_FALSE(sink.IsOwnedBy(&this->m_second));
}

// Once every sample has been heard, the clock runs on by the wall clock, and stands still while
// the sink is paused (video longer than its audio must not jump on resume).
TYPED_TEST(AudioSinkOwnership, AfterTheAudioEndsTheClockHoldsWhilePaused) {
    auto& sink = *this->m_sink;
    std::unique_ptr<PcmQueue> pcm = this->MakeQueue(1000 * kMs, 1, true);
    this->StartAndResume(&this->m_first, *pcm);
    ASSERT_TRUE(WaitUntil([&] {
        VireRuntime::Tick();
        this->m_clock.AdvanceMs(5);
        return sink.IsFinished();
    }));
    sink.Pause(&this->m_first);
    const uint64_t paused = sink.GetPosition();
    EXPECT_GE(paused, 1100 * kMs);
    this->m_clock.AdvanceMs(500);
    VireRuntime::Tick();
    EXPECT_EQ(sink.GetPosition(), paused);
    sink.Resume(&this->m_first);
    this->m_clock.AdvanceMs(100);
    EXPECT_EQ(sink.GetPosition(), paused + 100 * kMs);
    sink.Stop(&this->m_first);
}

}  // namespace
