// WaveOutAudioSink on the runtime's virtual device and the manual clock, fed through a real PCM
// queue the way the controller drives it: Start with the pause it holds, then Resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "AudioSinkTestSupport.h"
#include "TestSupport.h"
#include "VireDeviceControl.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "WaveOutAudioSink.h"

namespace {

using AudioSinkTest::HostSink;
using AudioSinkTest::MakeMetadata;
using AudioSinkTest::PcmQueue;
using AudioSinkTest::StaysFalse;
using AudioSinkTest::WaitUntil;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kTenthOfASecond = 4410;  // samples per channel

class WaveOutAudioSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        VireRuntime::WaveOutRefuseOpen(false);
        VireRuntime::WaveOutClearCapture();
        VireRuntime::ClearLog();
    }
    void TearDown() override {
        m_pcm.queue.Finish();
        m_sink->Stop(this);
        EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 0u);
        VireRuntime::WaveOutRefuseOpen(false);
        VireRuntime::WaveOutFailWrites(0);
        VireRuntime::WaveOutStall(false);
        VireRuntime::WaveOutSetCounterOrigin(0);
        VireRuntime::WaveOutClearCapture();
    }

    void StartAndResume() {
        m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
        m_sink->Resume(this);
    }
    // Frames of a tenth of a second, stereo, whose samples count on from one frame to the next.
    void PushTenths(int count, uint64_t timestamp = 0) {
        for (int i = 0; i < count; ++i) {
            m_pcm.PushFrame(kTenthOfASecond, 2, timestamp, m_nextValue);
            m_nextValue += static_cast<int32_t>(kTenthOfASecond * 2);
        }
    }
    static uint32_t QueuedOnDevice() { return VireRuntime::WaveOutState().queuedBuffers; }
    static size_t CapturedSamples() { return VireRuntime::WaveOutCapture().samples.size() / 2; }
    bool WaitForQueued(uint32_t buffers) {
        return WaitUntil([&] { return QueuedOnDevice() == buffers && m_pcm.queue.GetCount() == 0; });
    }
    static int LogLinesContaining(const char* text) {
        auto lines = VireRuntime::LogLines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const VireRuntime::LogLine& line) {
            return line.text.find(text) != std::string::npos && line.facility == "_videoplayer" &&
                   line.channel == "Main";
        }));
    }

    TestSupport::MemoryBalance m_balance;
    TestSupport::ManualClock m_clock;
    AudioMetadata m_metadata = MakeMetadata(2, kRate);
    PcmQueue m_pcm;
    HostSink<WaveOutAudioSink> m_sink;
    int32_t m_nextValue = 1;
};

TEST_F(WaveOutAudioSinkTest, PositionIsTheMarkerTimePlusTheSamplesPlayed) {
    m_pcm.PushMarker(3000000000);
    PushTenths(5);  // 22,050 samples
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(5));
    EXPECT_EQ(m_sink->GetPosition(), 3000000000u);
    m_clock.AdvanceMs(250);
    EXPECT_EQ(m_sink->GetPosition(), 3250000000u);
    m_clock.AdvanceMs(250);
    EXPECT_EQ(m_sink->GetPosition(), 3500000000u);
    EXPECT_EQ(CapturedSamples(), 22050u);
}

TEST_F(WaveOutAudioSinkTest, PlaysEverySampleInOrder) {
    PushTenths(14);
    m_pcm.queue.Finish();
    StartAndResume();
    for (uint32_t heard = 0; heard < 14; ++heard) {
        // The worker refills the ring before the clock moves on, so the device never runs dry.
        ASSERT_TRUE(WaitUntil([&] { return QueuedOnDevice() == std::min(10u, 14 - heard); })) << heard;
        m_clock.AdvanceMs(100);
        ASSERT_TRUE(WaitUntil([&] { return CapturedSamples() == (heard + 1) * kTenthOfASecond; })) << heard;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    ASSERT_EQ(capture.samples.size(), 14u * kTenthOfASecond * 2);
    for (size_t i = 0; i < capture.samples.size(); ++i)
        ASSERT_EQ(capture.samples[i], static_cast<int16_t>(static_cast<uint16_t>(1 + i))) << "value " << i;
    EXPECT_EQ(capture.channels, 2u);
    EXPECT_EQ(capture.sampleRate, kRate);
}

// The volume scales each sample as it is handed to the device, rounded half away from zero and
// clamped to 16 bits; 1.0 leaves every value as it was. Taken at Start and at position reads.
TEST_F(WaveOutAudioSinkTest, VolumeScalesRoundsAndClampsTheSamples) {
    const int16_t values[] = {0, 1, -1, 3, -3, 32767, -32768, 12345};
    const struct {
        float volume;
        int16_t expected[8];
    } cases[] = {
        {1.0f, {0, 1, -1, 3, -3, 32767, -32768, 12345}},
        {0.5f, {0, 1, -1, 2, -2, 16384, -16384, 6173}},
        {0.0f, {0, 0, 0, 0, 0, 0, 0, 0}},
        {2.0f, {0, 2, -2, 6, -6, 32767, -32768, 24690}},
        {std::nanf(""), {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    uint64_t timestamp = 0;
    for (const auto& c : cases) {
        VireRuntime::WaveOutClearCapture();
        m_sink->m_volume = c.volume;
        if (timestamp != 0) m_sink->GetPosition();  // as a playing controller's tick passes a new volume on
        PcmFrame* frame = PcmFrame::Allocate(4, 2);
        ASSERT_NE(frame, nullptr);
        frame->timestamp = timestamp;
        std::memcpy(frame->data, values, sizeof values);
        m_pcm.PushMarker(timestamp);
        m_pcm.queue.Push(frame);
        if (timestamp == 0) StartAndResume();
        ASSERT_TRUE(WaitForQueued(1)) << c.volume;
        m_clock.AdvanceMs(1);
        ASSERT_TRUE(WaitUntil([&] { return CapturedSamples() == 4; })) << c.volume;
        const std::vector<int16_t> heard = VireRuntime::WaveOutCapture().samples;
        EXPECT_EQ(heard, std::vector<int16_t>(c.expected, c.expected + 8)) << c.volume;
        timestamp += 1000000000;
    }
}

TEST_F(WaveOutAudioSinkTest, PausesNestAndAPauseBeforeTheDeviceExistsOpensItPaused) {
    PushTenths(3);
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    ASSERT_TRUE(WaitForQueued(3));
    EXPECT_TRUE(VireRuntime::WaveOutState().paused) << "the construction pause holds the new device";
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 0u);
    m_sink->Resume(this);
    EXPECT_FALSE(VireRuntime::WaveOutState().paused);
    m_sink->Pause(this);
    m_sink->Pause(this);
    m_sink->Resume(this);
    EXPECT_TRUE(VireRuntime::WaveOutState().paused) << "two pauses and one resume";
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 0u);
    m_sink->Resume(this);
    EXPECT_FALSE(VireRuntime::WaveOutState().paused);
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 100000000u);
}

TEST_F(WaveOutAudioSinkTest, ATimeMarkerDiscardsQueuedBuffersAndHoldsTheClockAtItsTime) {
    PushTenths(3);
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);  // stays paused: the buffers stay queued
    ASSERT_TRUE(WaitForQueued(3));
    m_pcm.PushMarker(10000000000);
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.owner.released.load() == 4; })) << "three frames and the marker back";
    EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 0u);
    EXPECT_EQ(m_sink->GetPosition(), 10000000000u);
    m_sink->Resume(this);
    m_clock.AdvanceMs(500);
    EXPECT_EQ(m_sink->GetPosition(), 10000000000u) << "nothing plays until new samples come";
    PushTenths(1, 10000000000);
    ASSERT_TRUE(WaitForQueued(1));
    m_clock.AdvanceMs(50);
    EXPECT_EQ(m_sink->GetPosition(), 10050000000u);
    EXPECT_EQ(CapturedSamples(), 2205u) << "the discarded buffers were never heard";
    EXPECT_EQ(VireRuntime::WaveOutCapture().samples.front(), static_cast<int16_t>(1 + 3 * kTenthOfASecond * 2));
}

TEST_F(WaveOutAudioSinkTest, TheEleventhFrameWaitsForTheFirstBufferToFinish) {
    PushTenths(11);
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(10));
    EXPECT_TRUE(StaysFalse([&] { return m_pcm.owner.released.load() > 0; }));
    EXPECT_EQ(QueuedOnDevice(), 10u);
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.owner.released.load() == 1; }))
        << "the first frame goes back when the eleventh takes its buffer";
    EXPECT_TRUE(WaitUntil([] { return QueuedOnDevice() == 10; }));
}

TEST_F(WaveOutAudioSinkTest, FinishedOnlyOnceEveryBufferIsDoneAndNeverWhilePaused) {
    PushTenths(3);
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(3));
    m_clock.AdvanceMs(200);
    EXPECT_TRUE(StaysFalse([&] { return m_sink->IsFinished(); }));
    m_sink->Pause(this);
    m_clock.AdvanceMs(1000);
    EXPECT_TRUE(StaysFalse([&] { return m_sink->IsFinished(); }));
    m_sink->Resume(this);
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    ASSERT_TRUE(WaitUntil([] { return VireRuntime::WaveOutState().openDevices == 0; }));
    EXPECT_EQ(m_sink->GetPosition(), 300000000u) << "the worker ended: the position where the device closed";
    // From there the position runs on by the clock, so that video after the end of the audio
    // still comes due, and it holds while the sink is paused.
    m_clock.AdvanceMs(1000);
    EXPECT_EQ(m_sink->GetPosition(), 1300000000u);
    m_sink->Pause(this);
    m_clock.AdvanceMs(500);
    EXPECT_EQ(m_sink->GetPosition(), 1300000000u);
    m_sink->Resume(this);
    m_clock.AdvanceMs(200);
    EXPECT_EQ(m_sink->GetPosition(), 1500000000u);
    EXPECT_TRUE(m_sink->IsFinished());
}

TEST_F(WaveOutAudioSinkTest, StopThenStartRunsANewWorker) {
    PushTenths(1);
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(1));
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    m_sink->Stop(this);
    EXPECT_FALSE(m_sink->IsFinished());
    m_pcm.queue.Flush();
    m_pcm.PushMarker(20000000000);
    PushTenths(1, 20000000000);
    m_pcm.queue.Finish();
    StartAndResume();
    EXPECT_FALSE(m_sink->IsFinished());
    ASSERT_TRUE(WaitForQueued(1));
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 20100000000u);
    EXPECT_EQ(CapturedSamples(), 2u * kTenthOfASecond);
}

// Stopped while the worker waits for the device to give a buffer back: the device is reset
// before any frame it still holds goes back, and nothing more is written.
TEST_F(WaveOutAudioSinkTest, StopWhileWaitingForAFullRingResetsTheDeviceBeforeGivingFramesBack) {
    std::mutex mutex;
    std::vector<uint32_t> queuedAtRelease;
    m_pcm.owner.onRelease = [&](const PcmFrame&) {
        std::lock_guard<std::mutex> lock(mutex);
        queuedAtRelease.push_back(QueuedOnDevice());
    };
    PushTenths(11);
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);  // paused: no buffer ever finishes
    ASSERT_TRUE(WaitForQueued(10));
    EXPECT_TRUE(StaysFalse([&] { return m_pcm.owner.released.load() > 0; }));
    m_sink->Stop(this);
    EXPECT_EQ(m_pcm.owner.released.load(), 11);
    EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 0u);
    EXPECT_EQ(CapturedSamples(), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(queuedAtRelease.size(), 11u);
    // The popped eleventh frame goes back first; the ten the device held only after its reset.
    for (size_t i = 1; i < queuedAtRelease.size(); ++i) EXPECT_EQ(queuedAtRelease[i], 0u) << "release " << i;
    m_pcm.owner.onRelease = nullptr;
}

TEST_F(WaveOutAudioSinkTest, StartAfterTheWorkerDrainedPlaysTheSeekTarget) {
    PushTenths(1);
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(1));
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    // A seek after the end: the controller pauses, the queue is flushed and starts over.
    m_sink->Pause(this);
    m_pcm.queue.Flush();
    m_pcm.PushMarker(5000000000);
    PushTenths(2, 5000000000);
    m_pcm.queue.Finish();
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    EXPECT_EQ(m_sink->GetPosition(), 5000000000u) << "the clock is at the target as soon as Start returns";
    EXPECT_FALSE(m_sink->IsFinished());
    m_sink->Resume(this);
    ASSERT_TRUE(WaitForQueued(2));
    m_clock.AdvanceMs(200);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 5200000000u);
    EXPECT_EQ(CapturedSamples(), 3u * kTenthOfASecond);
}

TEST_F(WaveOutAudioSinkTest, StartWhileTheWorkerDrainsPlaysTheSeekTarget) {
    PushTenths(2);
    m_pcm.queue.Finish();
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);  // paused: the drain waits
    ASSERT_TRUE(WaitForQueued(2));
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the worker takes the end of its input
    m_pcm.queue.Flush();
    m_pcm.PushMarker(7000000000);
    PushTenths(1, 7000000000);
    m_pcm.queue.Finish();
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    EXPECT_EQ(m_sink->GetPosition(), 7000000000u);
    m_sink->Resume(this);
    ASSERT_TRUE(WaitForQueued(1));
    m_clock.AdvanceMs(100);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 7100000000u);
    VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    ASSERT_EQ(capture.samples.size(), kTenthOfASecond * 2u) << "only the audio after the seek was heard";
    EXPECT_EQ(capture.samples.front(), static_cast<int16_t>(1 + 2 * kTenthOfASecond * 2));
}

// A seek while the sink is paused with a full ring: no buffer finishes, so the worker cannot
// wait for one; the marker at the head of the queue rebases the clock at once, and the worker
// drops the frame it waited with and takes the marker.
TEST_F(WaveOutAudioSinkTest, ASeekWhileTheRingIsFullAndPausedRebasesAtOnce) {
    PushTenths(11);
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(10));
    m_sink->Pause(this);
    m_pcm.queue.Flush();
    m_pcm.PushMarker(6000000000);
    EXPECT_EQ(m_sink->GetPosition(), 6000000000u) << "before the worker has got to the marker";
    PushTenths(1, 6000000000);
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.queue.GetCount() == 0 && QueuedOnDevice() == 1; }));
    EXPECT_EQ(m_pcm.owner.released.load(), 12) << "eleven old frames and the marker back";
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    m_sink->Resume(this);
    EXPECT_EQ(m_sink->GetPosition(), 6000000000u);
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 6100000000u);
    VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    ASSERT_EQ(capture.samples.size(), kTenthOfASecond * 2u);
    EXPECT_EQ(capture.samples.front(), static_cast<int16_t>(1 + 11 * kTenthOfASecond * 2));
}

// A seek near the end: the worker takes the marker, the whole remainder and the end of the input
// into the device while the controller still buffers; the Start that ends the buffering keeps
// that worker, whose buffers hold the only audio left to hear.
TEST_F(WaveOutAudioSinkTest, ARemainderTakenWholeBeforeStartIsHeard) {
    PushTenths(3);
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(3));
    m_sink->Pause(this);
    m_pcm.queue.Flush();
    m_pcm.PushMarker(6000000000);
    PushTenths(2, 6000000000);
    m_pcm.queue.Finish();
    ASSERT_TRUE(WaitForQueued(2));
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the worker takes the end of its input
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    m_sink->Resume(this);
    m_clock.AdvanceMs(200);
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 6200000000u);
    VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    ASSERT_EQ(capture.samples.size(), 2u * kTenthOfASecond * 2u);
    EXPECT_EQ(capture.samples.front(), static_cast<int16_t>(1 + 3 * kTenthOfASecond * 2));
}

TEST_F(WaveOutAudioSinkTest, PositionKeepsCountingWhenTheDeviceCounterWraps) {
    VireRuntime::WaveOutSetCounterOrigin(0xFFFFFFFFu - 1000);
    m_pcm.PushMarker(1000000000);
    PushTenths(5);
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(5));
    m_clock.AdvanceMs(300);
    EXPECT_EQ(m_sink->GetPosition(), 1300000000u);
    m_clock.AdvanceMs(200);
    EXPECT_EQ(m_sink->GetPosition(), 1500000000u);
}

TEST_F(WaveOutAudioSinkTest, WithoutADeviceItSaysSoOnceAndPlaysOnByTheClock) {
    VireRuntime::WaveOutRefuseOpen(true);
    m_pcm.PushMarker(2000000000);
    PushTenths(12, 2000000000);
    StartAndResume();
    // Ten frames are "in the device"; the eleventh waits for the first to be heard.
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.queue.GetCount() == 1; }));
    EXPECT_TRUE(StaysFalse([&] { return m_pcm.queue.GetCount() == 0; }));
    EXPECT_EQ(m_sink->GetPosition(), 2000000000u);
    m_clock.AdvanceMs(150);
    EXPECT_EQ(m_sink->GetPosition(), 2150000000u);
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.queue.GetCount() == 0; }));
    m_sink->Pause(this);
    m_clock.AdvanceMs(500);
    EXPECT_EQ(m_sink->GetPosition(), 2150000000u) << "paused, it holds";
    m_sink->Resume(this);
    // A marker closes the output; the next samples try the device again, without a word more.
    m_pcm.PushMarker(9000000000);
    PushTenths(2, 9000000000);
    m_pcm.queue.Finish();
    m_clock.AdvanceMs(1100);  // the first run plays out, so the worker gets to the marker
    // Without a device each frame goes back once the silent clock has it: all sixteen entries.
    ASSERT_TRUE(WaitUntil([&] { return m_pcm.owner.released.load() == 16; }));
    // The second run starts when the worker reaches its marker. The marker supersedes the wait
    // for the first run's last buffer, so that may be before the jump of the clock above (the
    // whole run is then heard within it), within it or after it: the position stands anywhere
    // in the 200 ms of the run.
    const uint64_t start = m_sink->GetPosition();
    EXPECT_GE(start, 9000000000u);
    EXPECT_LE(start, 9200000000u);
    m_clock.AdvanceNs(9200000000u - start);  // to the end of the second run
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 9200000000u);
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 9300000000u) << "after the end the clock runs on";
    EXPECT_EQ(LogLinesContaining("could not open the audio device"), 1);
    EXPECT_EQ(VireRuntime::WaveOutCapture().opens, 0u);
}

// A device that fails while it plays is closed with one log line; the position goes on from the
// sample it stood at (150 ms in), through what it still held, on the silent clock, and the end
// comes as with a device.
TEST_F(WaveOutAudioSinkTest, ADeviceThatFailsIsLeftAndThePositionGoesOnFromWhereItStood) {
    const struct {
        const char* name;
        bool stall;  // the device hangs while it drains ten buffers; otherwise its fifth write fails
        const char* logged;
        uint64_t end;
    } cases[] = {
        {"a write fails", false, "waveOutWrite failed", 2800000000u},
        {"the device hangs", true, "the device stopped playing", 3000000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VireRuntime::ClearLog();
        VireRuntime::WaveOutClearCapture();
        VireRuntime::WaveOutFailWrites(c.stall ? 0 : 5);
        m_pcm.owner.released.store(0);
        m_pcm.PushMarker(2000000000);
        PushTenths(c.stall ? 10 : 4, 2000000000);
        if (c.stall) m_pcm.queue.Finish();
        StartAndResume();
        ASSERT_TRUE(WaitForQueued(c.stall ? 10 : 4));
        m_clock.AdvanceMs(150);
        ASSERT_EQ(m_sink->GetPosition(), 2150000000u);
        uint64_t start = 2150000000u;
        if (c.stall) {
            VireRuntime::WaveOutStall(true);
            // The worker looks at the device's counter every 100 ms of real time: given the
            // time to see where it stands (a slower look only takes more steps below), the
            // limit counts from there.
            NoxThreadSleep(250);
            m_clock.AdvanceMs(999);
            EXPECT_TRUE(StaysFalse([&] { return LogLinesContaining(c.logged) > 0; }, 200)) << "within the limit";
            EXPECT_EQ(m_sink->GetPosition(), 2150000000u) << "the hung device's counter stands";
            for (int step = 0; step < 30 && LogLinesContaining(c.logged) == 0; ++step) {
                m_clock.AdvanceMs(100);
                WaitUntil([&] { return LogLinesContaining(c.logged) > 0; }, 500);
            }
            ASSERT_EQ(LogLinesContaining(c.logged), 1);
            // The silent clock starts from where the device stood at the step the worker saw.
            start = m_sink->GetPosition();
            EXPECT_GE(start, 2150000000u);
            EXPECT_LE(start, 2250000000u);
        } else {
            PushTenths(4, 2000000000);  // the fifth write fails
            m_pcm.queue.Finish();
            ASSERT_TRUE(WaitUntil([&] { return LogLinesContaining(c.logged) > 0; }));
            EXPECT_EQ(m_sink->GetPosition(), 2150000000u) << "from where the device stood";
        }
        EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 0u);
        m_clock.AdvanceMs(250);
        EXPECT_EQ(m_sink->GetPosition(), start + 250000000u);
        // Every frame taken (the ones after the failure once the silent clock has heard what
        // the device held), what is left is heard in turn to the end of the audio.
        ASSERT_TRUE(WaitUntil([&] { return m_pcm.owner.released.load() == (c.stall ? 11 : 9); }));
        m_clock.AdvanceNs(c.end - m_sink->GetPosition() - 1000000);
        EXPECT_TRUE(StaysFalse([&] { return m_sink->IsFinished(); }));
        m_clock.AdvanceMs(1);
        ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
        EXPECT_EQ(m_sink->GetPosition(), c.end);
        EXPECT_EQ(LogLinesContaining(c.logged), 1);
        EXPECT_EQ(CapturedSamples(), 6615u) << "150 ms heard on the device";
        m_sink->Stop(this);
        VireRuntime::WaveOutStall(false);
        m_pcm.queue.Flush();
    }
}

TEST_F(WaveOutAudioSinkTest, ATrackWithoutASampleRateEndsWithoutDividingByZero) {
    m_metadata.sampleRate = 0;
    m_pcm.PushMarker(4000000000);
    PushTenths(3, 4000000000);
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(WaitUntil([&] { return m_sink->IsFinished(); }));
    EXPECT_EQ(m_sink->GetPosition(), 4000000000u);
}

TEST_F(WaveOutAudioSinkTest, WorkerRunsInItsZoneAndTheMutexIsRegistered) {
    PushTenths(1);
    StartAndResume();
    ASSERT_TRUE(WaitForQueued(1));
    auto zones = VireRuntime::Zones();
    EXPECT_NE(std::find(zones.begin(), zones.end(), "WaveOutAudioSink::WorkerThread"), zones.end());
    auto mutexes = VireRuntime::Mutexes();
    EXPECT_NE(std::find(mutexes.begin(), mutexes.end(), std::make_pair(std::string("WaveOutAudioSink"),
                                                                       std::string("m_waveOutMutex"))),
              mutexes.end());
}

TEST(WaveOutAudioSinkClass, IsAHostObjectWithTheAudioSinkFaces) {
    TestSupport::MemoryBalance balance;
    const ClassInfo& info = WaveOutAudioSink::ClassDescription();
    AudioSinkTest::ExpectSinkClassDescription(info, "WaveOutAudioSink");
    ASSERT_STREQ(info.members[0].name, "volume");
    EXPECT_EQ(info.members[0].kind, MemberKindFloat);
    EXPECT_EQ(info.members[0].size, 4);
    EXPECT_EQ(info.members[0].access, MemberReadWrite);
    EXPECT_EQ(info.members[1].name, nullptr);

    void* out = nullptr;
    ASSERT_TRUE(RootRefLockWR<WaveOutAudioSink>::Create(kIID_IAudioSinkExposed, &out));
    auto* exposed = static_cast<IAudioSinkExposed*>(out);
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.WaveOutAudioSink"), 1);
    EXPECT_NE(dynamic_cast<IAudioSink*>(exposed), nullptr);
    EXPECT_EQ(exposed->GetClassInfo(), &info);
    exposed->Release();
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.WaveOutAudioSink"), 0);
}


#if defined(_WIN32)
// The sink on winmm's own device (under wine: its ALSA output), on the real clock. ctest runs it
// with an ALSA configuration of its own (tests/CMakeLists.txt) whose default device writes what
// it plays into the file VP_WAVEOUT_CAPTURE_FILE names; without that file name it skips. The
// device may add silence before, between and after the buffers, so the samples are compared with
// the zeros left out (the ramp below has none).
TEST(WaveOutSystemDevice, PlaysEverySampleInOrder) {
    const char* capturePath = std::getenv("VP_WAVEOUT_CAPTURE_FILE");
    if (capturePath == nullptr || *capturePath == '\0')
        GTEST_SKIP() << "run by ctest's WaveOutSystemDevice test, which gives the device a capture file";
    std::remove(capturePath);
    TestSupport::MemoryBalance balance;
    VireRuntime::WaveOutUseSystemDevice(true);
    struct BackToTheVirtualDevice {
        ~BackToTheVirtualDevice() { VireRuntime::WaveOutUseSystemDevice(false); }
    } restore;
    constexpr uint32_t kFrames = 10;  // of a tenth of a second
    std::vector<int16_t> sent;
    {
        PcmQueue pcm;
        AudioMetadata metadata = MakeMetadata(2, kRate);
        HostSink<WaveOutAudioSink> sink;
        int32_t value = 1;
        for (uint32_t i = 0; i < kFrames; ++i, value += static_cast<int32_t>(kTenthOfASecond * 2)) pcm.PushFrame(kTenthOfASecond, 2, 0, value);
        pcm.queue.Finish();
        for (int32_t v = 1; v < value; ++v) sent.push_back(static_cast<int16_t>(static_cast<uint16_t>(v)));
        int owner = 0;
        sink->Start(&owner, 1, &metadata, &pcm.queue);
        sink->Resume(&owner);
        ASSERT_TRUE(WaitUntil([&] { return sink->IsFinished(); })) << "the device did not play the second of audio";
        sink->Stop(&owner);
    }
    const auto withoutSilence = [](std::vector<int16_t> samples) {
        samples.erase(std::remove(samples.begin(), samples.end(), int16_t{0}), samples.end());
        return samples;
    };
    const std::vector<int16_t> expected = withoutSilence(sent);
    std::vector<int16_t> heard;
    // The device writes its last period when it closes, which may come a moment after Stop.
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream file(capturePath, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        heard = withoutSilence(samples);
        return heard.size() >= expected.size();
    })) << heard.size() << " of " << expected.size() << " samples reached " << capturePath;
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(heard[i], expected[i]) << "sample " << i;
}
#endif

}  // namespace
