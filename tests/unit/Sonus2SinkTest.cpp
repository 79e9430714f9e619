// Sonus2Sink against a scripted engine (whose counter and room the test sets) and against the
// runtime's engine on the manual clock, fed through a real PCM queue the way the controller
// drives it: Start with the pause it holds, then Resume; the host tick hands halves over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioSinkTestSupport.h"
#include "AudioTime.h"
#include "Sonus2Sink.h"
#include "TestSupport.h"
#include "VireDeviceControl.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"

namespace {

using AudioSinkTest::HostSink;
using AudioSinkTest::MakeMetadata;
using AudioSinkTest::PcmQueue;
using AudioSinkTest::StaysFalse;
using AudioSinkTest::WaitUntil;

constexpr int32_t kChannel = 5;
// A power of two scales without rounding, so the tests can compare floats exactly: -32768 becomes
// -1 and 32767 stays just below 1.
constexpr float kScale = 1.0f / 32768.0f;

// An engine whose room and counter the test decides; it records what it is handed.
struct ScriptedEngine {
    struct Call {
        bool endOfStream;
        std::vector<float> floats;
    };
    std::mutex mutex;
    std::vector<Call> calls;  // submissions and end-of-stream calls, in order
    // Room for 64 halves of 16384 floats. Submissions do not reduce it, and position likewise
    // moves only when a test sets it.
    uint32_t room = 1u << 20;
    uint32_t position = 0;

    static ScriptedEngine& Get() {
        static ScriptedEngine engine;
        return engine;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
        room = 1u << 20;
        position = 0;
    }
    void SetPosition(uint32_t floats) {
        std::lock_guard<std::mutex> lock(mutex);
        position = floats;
    }
    // Returns copies made under the lock, so a test can look at them while further calls are being
    // recorded.
    std::vector<std::vector<float>> Submissions() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<float>> submitted;
        for (const Call& call : calls)
            if (!call.endOfStream) submitted.push_back(call.floats);
        return submitted;
    }
    // One entry per recorded call in order, true for end of stream and false for a submission, so
    // an empty result means that neither kind was made.
    std::vector<bool> EndOfStreamCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<bool> kinds;
        for (const Call& call : calls) kinds.push_back(call.endOfStream);
        return kinds;
    }

    // The arguments select one of three calls: data is a submission, taken whole whatever the room
    // says; no data with the end-of-stream count ends the stream; no data with another count asks
    // for the room and is not recorded.
    static uint32_t Audio(const float* data, uint32_t count, int32_t channel) {
        EXPECT_EQ(channel, kChannel);
        ScriptedEngine& engine = Get();
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (data != nullptr) {
            engine.calls.push_back({false, std::vector<float>(data, data + count)});
            return count;
        }
        if (count == kSonus2EndOfStream) {
            engine.calls.push_back({true, {}});
            return 0;
        }
        return engine.room;
    }
    static uint32_t Position(int32_t channel) {
        EXPECT_EQ(channel, kChannel);
        std::lock_guard<std::mutex> lock(Get().mutex);
        return Get().position;
    }
};

// Members are destroyed in reverse order, so the sink goes before the queue, metadata and clock it
// was given, and m_balance outlives them all.
class Sonus2SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedEngine::Get().Reset();
        VireRuntime::Sonus2Reset();
        m_sink->SetEngine(&ScriptedEngine::Audio, &ScriptedEngine::Position, kChannel);
    }
    void TearDown() override {
        m_pcm.queue.Finish();
        // Stop may still call the engine to end the stream, so the engine is reset after it and
        // not before.
        m_sink->Stop(this);
        VireRuntime::Sonus2Reset();
    }

    // Replaces the scripted engine chosen in SetUp, so it has to be called before the sink is
    // started.
    void UseRuntimeEngine() {
        m_sink->SetEngine(VireRuntime::Sonus2GetAudioFunction(), VireRuntime::Sonus2GetPositionFunction(), kChannel);
    }
    void StartAndResume() {
        m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
        m_sink->Resume(this);
    }
    // Ticks until the engine has been handed `count` halves in all.
    bool TickUntilSubmissions(size_t count) {
        return WaitUntil([&] {
            VireRuntime::Tick();
            return ScriptedEngine::Get().Submissions().size() >= count;
        });
    }
    // The test for equality works because the manual clock stands still meanwhile: the held amount
    // can only grow by whole submissions and is not played down between two looks.
    bool TickUntilHeld(uint32_t floats) {
        return WaitUntil([&] {
            VireRuntime::Tick();
            return VireRuntime::Sonus2Held(kChannel) == floats;
        });
    }
    // The 16-bit sample a float of volume 1 came from.
    static int16_t SampleOf(float value) { return static_cast<int16_t>(std::lround(value * 32768.0f)); }

    TestSupport::MemoryBalance m_balance;
    TestSupport::ManualClock m_clock;
    AudioMetadata m_metadata = MakeMetadata(2, 48000);
    PcmQueue m_pcm;
    HostSink<Sonus2Sink> m_sink;
};

TEST_F(Sonus2SinkTest, AMonoFrameGivesEachSampleTwiceScaledTo15Bits) {
    m_metadata = MakeMetadata(1, 48000);
    // The samples rise by one from -500, so sample i is -500 + i, except for the first, which is
    // replaced below.
    PcmFrame* frame = AudioSinkTest::MakePcm(1000, 1, 0, -500);
    frame->data[0] = 16384;
    m_pcm.queue.Push(frame);
    // 2000 floats do not fill a half of 16384; finishing the queue is what lets the short half be
    // handed over.
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(TickUntilSubmissions(1));
    const std::vector<float> floats = ScriptedEngine::Get().Submissions()[0];
    ASSERT_EQ(floats.size(), 2000u);
    EXPECT_EQ(floats[0], 0.5f);
    EXPECT_EQ(floats[1], 0.5f);
    for (int i = 1; i < 1000; ++i) {
        const float expected = static_cast<float>(-500 + i) * kScale;
        ASSERT_EQ(floats[2 * i], expected) << i;
        ASSERT_EQ(floats[2 * i + 1], expected) << i;
    }
    auto zones = VireRuntime::Zones();
    EXPECT_NE(std::find(zones.begin(), zones.end(), "Sonus2Sink::WorkerThread"), zones.end());
    auto mutexes = VireRuntime::Mutexes();
    EXPECT_NE(std::find(mutexes.begin(), mutexes.end(),
                        std::make_pair(std::string("Sonus2Sink"), std::string("m_submitMutex"))),
              mutexes.end());
}

TEST_F(Sonus2SinkTest, VolumeScalesEveryValueWithoutClipping) {
    struct Case {
        float volume;
        float forMax;  // what 32767 becomes
        float forMin;  // what -32768 becomes
    };
    // At volume 2 the largest sample becomes about 1.99994 and the smallest -2, both outside the
    // range from -1 to 1, so any clipping would show.
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {2.0f, 32767.0f * 2.0f * kScale, -2.0f},
        {0.5f, 32767.0f * 0.5f * kScale, -0.5f},
    };
    for (const Case& c : cases) {
        // Clears the record so that submission 0 belongs to this round.
        ScriptedEngine::Get().Reset();
        m_pcm.queue.Flush();
        PcmFrame* frame = AudioSinkTest::MakePcm(2, 2, 0);
        frame->data[0] = 32767;
        frame->data[1] = -32768;
        frame->data[2] = 1;
        frame->data[3] = -1;
        m_pcm.queue.Push(frame);
        m_pcm.queue.Finish();
        m_sink->m_volume = c.volume;
        m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
        m_sink->Resume(this);
        ASSERT_TRUE(TickUntilSubmissions(1)) << c.volume;
        const std::vector<float> floats = ScriptedEngine::Get().Submissions()[0];
        ASSERT_EQ(floats.size(), 4u);
        EXPECT_EQ(floats[0], c.forMax) << c.volume;
        EXPECT_EQ(floats[1], c.forMin) << c.volume;
        // The samples 1 and -1 show that the volume is applied in floats: at 0.5, scaling in
        // 16-bit integers could not keep half a step.
        EXPECT_EQ(floats[2], c.volume * kScale) << c.volume;
        EXPECT_EQ(floats[3], -c.volume * kScale) << c.volume;
        m_sink->Pause(this);
    }
}

TEST_F(Sonus2SinkTest, PositionIsTheMarkerTimeUntilTheFirstHandOverThenFollowsTheEngine) {
    m_pcm.PushMarker(10000000000);
    for (int i = 0; i < 3; ++i) m_pcm.PushFrame(8192, 2, 10000000000);
    // A counter that does not start at zero shows that the position is measured from the engine's
    // reading at the start of the stream and not from its absolute value.
    ScriptedEngine::Get().SetPosition(1000);
    StartAndResume();
    EXPECT_EQ(m_sink->GetPosition(), 10000000000u) << "before the first hand-over";
    ASSERT_TRUE(TickUntilSubmissions(1));
    EXPECT_EQ(m_sink->GetPosition(), 10000000000u);
    // 96000 floats are 48000 frames, one second, which added to the marker's 10 s gives 11 s in
    // nanoseconds.
    ScriptedEngine::Get().SetPosition(1000 + 96000);
    EXPECT_EQ(m_sink->GetPosition(), 11000000000u);
}

TEST_F(Sonus2SinkTest, TheEngineCounterIsKeptIn64BitsAcrossItsWraps) {
    m_pcm.PushMarker(1000000000);
    for (int i = 0; i < 3; ++i) m_pcm.PushFrame(8192, 2, 1000000000);
    ScriptedEngine::Get().SetPosition(0xFFFFFF00u);
    StartAndResume();
    ASSERT_TRUE(TickUntilSubmissions(1));
    ScriptedEngine::Get().SetPosition(0x100);
    // 512 floats are 256 frames, and 1000000 / 48 is the length of a frame in nanoseconds, so the
    // expected advance is 5333333 ns. Multiplying first keeps the rounding to the last step.
    EXPECT_EQ(m_sink->GetPosition(), 1000000000u + 256u * 1000000u / 48u) << "512 floats played";
    // Two whole turns of the counter in quarter steps: the clock never jumps back.
    uint64_t previous = m_sink->GetPosition();
    uint32_t counter = 0x100;
    for (int step = 0; step < 8; ++step) {
        counter += 0x40000000u;
        ScriptedEngine::Get().SetPosition(counter);
        // Reading the position on every quarter turn is part of the test: the sink learns of a
        // wrap by comparing readings, and a whole turn between two of them would go unseen.
        uint64_t position = m_sink->GetPosition();
        EXPECT_GT(position, previous) << step;
        previous = position;
    }
    // Two turns are 2 * 2^32 floats, halved to get frames, plus the 256 frames played before the
    // loop. The 64-bit type is needed here, since the count no longer fits in 32 bits.
    const uint64_t frames = (uint64_t{2} << 32) / 2 + 256;
    EXPECT_EQ(previous, 1000000000u + frames * 1000000u / 48u);
}

// The engine cannot be paused: a pause takes back what it has not played and ends its stream, so
// that the clock and the sound stand still however long the pause; the resume hands that part
// over again before the next half, and every sample is heard once, in order.
TEST_F(Sonus2SinkTest, APauseTakesBackWhatTheEngineHasNotPlayedAndTheResumeHandsItOverFirst) {
    UseRuntimeEngine();
    m_pcm.PushMarker(0);
    for (int i = 0; i < 3; ++i) m_pcm.PushFrame(8192, 2, 0, 1000 * i);  // one half each
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(TickUntilHeld(16384));
    ASSERT_TRUE(TickUntilHeld(32768)) << "the second half follows on a later tick";
    m_clock.AdvanceMs(50);  // 2400 frames played
    EXPECT_EQ(m_sink->GetPosition(), 50000000u);
    m_sink->Pause(this);
    EXPECT_EQ(VireRuntime::Sonus2Held(kChannel), 0u) << "nothing left to play on";
    m_clock.AdvanceMs(1000);
    for (int i = 0; i < 20; ++i) VireRuntime::Tick();
    EXPECT_EQ(m_sink->GetPosition(), 50000000u) << "the clock stands";
    EXPECT_EQ(VireRuntime::Sonus2Captured(kChannel).size(), 4800u);
    EXPECT_EQ(VireRuntime::Sonus2Held(kChannel), 0u) << "nothing is handed over while paused";
    m_sink->Resume(this);
    EXPECT_EQ(VireRuntime::Sonus2Held(kChannel), 32768u - 4800u) << "what was taken back goes first";
    for (int i = 0; i < 200 && !m_sink->IsFinished(); ++i) {
        m_clock.AdvanceMs(20);
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
        VireRuntime::Tick();
    }
    EXPECT_TRUE(m_sink->IsFinished());
    const std::vector<float> heard = VireRuntime::Sonus2Captured(kChannel);
    ASSERT_EQ(heard.size(), 3u * 16384u) << "every sample once";
    for (size_t i = 0; i < heard.size(); ++i)  // frame k holds 1000 k, 1000 k + 1, ...
        ASSERT_EQ(SampleOf(heard[i]), static_cast<int16_t>(1000 * (i / 16384) + i % 16384)) << "in order, at " << i;
}

TEST_F(Sonus2SinkTest, AfterTheEndTheClockRunsOnAndTheSinkFinishes) {
    UseRuntimeEngine();
    m_pcm.PushMarker(2000000000);
    m_pcm.PushFrame(4800, 2, 2000000000);  // 100 ms
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(TickUntilHeld(9600));
    EXPECT_FALSE(m_sink->IsFinished());
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_sink->GetPosition(), 2100000000u);
    // The position now equals the end of the audio, 2.1 s, and finishing requires it to be
    // greater.
    EXPECT_FALSE(m_sink->IsFinished()) << "at the end, not past it";
    // The engine's counter stops at the 9600 floats it was given, so these 30 ms cannot come from
    // it.
    m_clock.AdvanceMs(30);
    EXPECT_EQ(m_sink->GetPosition(), 2130000000u) << "the tail clock carries the position on";
    EXPECT_TRUE(m_sink->IsFinished());
}

TEST_F(Sonus2SinkTest, ASeekMarkerEmptiesTheHalvesAndTellsTheEngineFirst) {
    for (int i = 0; i < 3; ++i) m_pcm.PushFrame(8192, 2, 0, 1000 * i);  // old audio: values from 0 up
    StartAndResume();
    ASSERT_TRUE(TickUntilSubmissions(1));
    // With hand-overs held back, the full halves keep old audio that Start has to discard.
    m_sink->Pause(this);
    m_pcm.queue.Flush();
    m_pcm.PushMarker(3000000000);
    // 100 stereo frames hold 200 values, here from -1000 to -801 and in the next frame from -5000
    // to -4801, so the sign alone tells new audio from old.
    m_pcm.PushFrame(100, 2, 3000000000, -1000);  // new audio: negative values
    m_pcm.PushFrame(100, 2, 3000000000, -5000);
    m_pcm.queue.Finish();
    EXPECT_TRUE(TestSupport::WaitForWorkersToWait());
    m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
    // The list holds the one submission made before the pause and then the end of the stream.
    EXPECT_EQ(ScriptedEngine::Get().EndOfStreamCalls(), (std::vector<bool>{false, true}))
        << "the end-of-stream call comes before anything of the new worker";
    m_sink->Resume(this);
    // Submissions are counted from the start of the test, so the second one, at index 1, is the
    // first after the seek.
    ASSERT_TRUE(TickUntilSubmissions(2));
    const std::vector<float> floats = ScriptedEngine::Get().Submissions()[1];
    ASSERT_FALSE(floats.empty());
    for (float value : floats) ASSERT_LT(value, 0.0f) << "nothing of the old halves is left";
}

// A seek while the sink plays: the controller pauses it, the queue starts over with the
// target's marker, and Start follows. The audio handed over next starts at the target, and so
// does the clock.
TEST_F(Sonus2SinkTest, AfterASeekThePositionIsTheTimeOfTheAudioHandedOver) {
    m_metadata = MakeMetadata(1, 48000);
    struct Case {
        const char* what;
        bool tickBeforeSeek;  // lets the old worker hand a half over and wait for more input
    };
    const Case cases[] = {{"old worker waiting for input, takes the marker", true},
                          {"old worker waiting on a full double buffer, never sees the marker", false}};
    const uint64_t target = 5000000000;
    for (const Case& c : cases) {
        ScriptedEngine::Get().Reset();
        m_pcm.queue.Flush();
        m_pcm.PushMarker(0);
        for (int i = 0; i < 3; ++i) m_pcm.PushFrame(8192, 1, 0, 20000);
        StartAndResume();
        if (c.tickBeforeSeek) {
            ASSERT_TRUE(TickUntilSubmissions(1)) << c.what;
        }
        // An empty queue means that the worker has taken all three frames. Without a tick two of
        // them fill both halves and the third is still in its hands, so it waits for a half to
        // come free.
        ASSERT_TRUE(WaitUntil([&] { return m_pcm.queue.GetCount() == 0; })) << c.what;
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait()) << c.what;  // the worker settles in its wait
        // This is one or zero depending on the case, and serves as the index of the first
        // submission made after the seek.
        const size_t before = ScriptedEngine::Get().Submissions().size();

        m_sink->Pause(this);
        m_pcm.queue.Flush();
        m_pcm.PushMarker(target);
        // After the target each sample's value is its index since the target, plus 1.
        for (int i = 0; i < 10; ++i) m_pcm.PushFrame(4096, 1, target, 1 + 4096 * i);
        EXPECT_TRUE(TestSupport::WaitForWorkersToWait()) << c.what;
        m_sink->Start(this, 1, &m_metadata, &m_pcm.queue);
        m_sink->Resume(this);
        ASSERT_TRUE(TickUntilSubmissions(before + 1)) << c.what;
        const std::vector<float> first = ScriptedEngine::Get().Submissions()[before];
        EXPECT_EQ(SampleOf(first[0]), 1) << c.what << ": the first sample handed over is the target's";
        // The scripted counter stays at zero, so any difference from the target would come from
        // the sink's own base time.
        EXPECT_EQ(m_sink->GetPosition(), target) << c.what;
        m_sink->Pause(this);
        // Ends this round's worker, so that the next case starts with a new one. The end-of-stream
        // calls this leaves in the record are cleared by the Reset at the top of the loop.
        m_sink->Stop(this);
    }
}

TEST_F(Sonus2SinkTest, A44100HzTrackIsResampledTo48kHzAtTheRightLength) {
    UseRuntimeEngine();
    m_metadata = MakeMetadata(2, 44100);
    const double pi = std::acos(-1.0);
    for (int f = 0; f < 10; ++f) {  // one second of a 1 kHz tone on the left, silence on the right
        PcmFrame* frame = AudioSinkTest::MakePcm(4410, 2, 0);
        for (int i = 0; i < 4410; ++i) {
            const double t = (f * 4410 + i) / 44100.0;
            frame->data[2 * i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * pi * 1000.0 * t)));
            frame->data[2 * i + 1] = 0;
        }
        m_pcm.queue.Push(frame);
    }
    m_pcm.queue.Finish();
    StartAndResume();
    // Each 10 ms of clock, once the engine has a half in hand (or everything, and the worker has
    // marked the input's end): it never runs dry.
    const auto handedOver = [] { return VireRuntime::Sonus2Captured(kChannel).size() + VireRuntime::Sonus2Held(kChannel); };
    uint64_t finishedAt = 0;
    for (uint64_t ms = 10; ms <= 1500 && finishedAt == 0; ms += 10) {
        ASSERT_TRUE(WaitUntil([&] {
            VireRuntime::Tick();
            return VireRuntime::Sonus2Held(kChannel) >= 16384 ||
                   (handedOver() == 96000 && TestSupport::WaitForWorkersToWait());
        })) << ms;
        m_clock.AdvanceMs(10);
        if (m_sink->IsFinished()) finishedAt = ms;
    }
    const std::vector<float> played = VireRuntime::Sonus2Captured(kChannel);
    EXPECT_EQ(played.size(), 96000u) << "one second at 48 kHz";
    EXPECT_EQ(finishedAt, 1010u) << "finished once the clock passed one second";
    int crossings = 0;
    float peak = 0;
    for (size_t i = 2; i < played.size(); i += 2) {
        if (played[i - 2] < 0 && played[i] >= 0) ++crossings;
        peak = std::max(peak, std::fabs(played[i]));
        ASSERT_EQ(played[i + 1], 0.0f) << "the right channel stays silent";
    }
    EXPECT_NEAR(crossings, 1000, 1) << "the tone keeps its pitch";
    EXPECT_NEAR(peak, 16000.0f * kScale, 0.01f);
}

// 8192 frames of 5.1 are 49,152 values: every frame is downmixed (L C R Ls Rs LFE: left L, C and
// Ls, right R, C and Rs, centre and surrounds at -3 dB, scaled by the weights' sum) into one full
// half, and nothing runs past the worker's scratch space.
TEST_F(Sonus2SinkTest, AFrameOfMoreThanTwoChannelsIsDownmixedWholeWithoutOverrunningTheScratch) {
    m_metadata = MakeMetadata(6, 48000);
    // The last value is -20000 + 49151 = 29151, so the whole ramp fits in 16 bits and every frame
    // has its own expected result.
    m_pcm.PushFrame(8192, 6, 0, -20000);  // value k of frame s: -20000 + 6 s + k
    m_pcm.queue.Finish();
    StartAndResume();
    ASSERT_TRUE(TickUntilSubmissions(1));
    const std::vector<float> floats = ScriptedEngine::Get().Submissions()[0];
    ASSERT_EQ(floats.size(), 16384u);
    const double minus3dB = std::sqrt(0.5);
    // The weights of one side add up to 1 + 2 * 0.7071 = 2.414, and dividing by that keeps a
    // full-scale input within -1 to 1.
    const double scale = kScale / (1.0 + 2.0 * minus3dB);
    for (int s = 0; s < 8192; ++s) {
        const auto value = [s](int k) { return -20000.0 + 6.0 * s + k; };
        // For frame 0 the left inputs are -20000, -19999 and -19997, which give about -0.610. The
        // tolerance is about a third of one 16-bit step.
        ASSERT_NEAR(floats[2 * s], scale * (value(0) + minus3dB * (value(1) + value(3))), 1e-5) << s;
        ASSERT_NEAR(floats[2 * s + 1], scale * (value(2) + minus3dB * (value(1) + value(4))), 1e-5) << s;
    }
}

TEST_F(Sonus2SinkTest, ATrackWithoutASampleRateFinishesWithoutDividingByZero) {
    UseRuntimeEngine();
    m_metadata.sampleRate = 0;
    m_pcm.PushMarker(0);
    m_pcm.PushFrame(480, 2, 0);
    m_pcm.queue.Finish();
    StartAndResume();
    // With no rate to convert from, the 480 frames arrive unchanged as 960 floats. The engine
    // plays them in 10 ms, so the 20 ms below go past the end.
    ASSERT_TRUE(TickUntilHeld(960));
    m_clock.AdvanceMs(20);
    EXPECT_TRUE(m_sink->IsFinished());
}

// Stop runs on the teardown thread while the sink, still registered, is ticked on the main one.
TEST_F(Sonus2SinkTest, StopOnAnotherThreadWhileTheTickSubmits) {
    UseRuntimeEngine();
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopDone{false};
    std::atomic<bool> over{false};
    std::thread teardown([&] {
        while (!over.load()) {
            // The exchange takes each request exactly once, so one Stop runs per round.
            if (!stopRequested.exchange(false)) {
                std::this_thread::yield();
                continue;
            }
            m_sink->Stop(this);
            stopDone.store(true);
        }
    });
    std::thread mainThread([&] {
        for (int round = 0; round < 20; ++round) {
            m_pcm.queue.Flush();
            m_pcm.PushMarker(uint64_t{1000000000} * round);
            for (int i = 0; i < 4; ++i) m_pcm.PushFrame(4096, 2, 0);
            m_pcm.queue.Finish();
            StartAndResume();  // each round starts the sink anew: its Stop let the pauses go
            for (int i = 0; i < 5; ++i) {
                VireRuntime::Tick();
                m_clock.AdvanceMs(10);
            }
            stopRequested.store(true);
            // Ticks and queries go on until Stop has returned, which makes them overlap with it.
            // Their results are not checked here; what matters is that neither thread blocks or
            // upsets the other.
            while (!stopDone.exchange(false)) {
                VireRuntime::Tick();
                m_sink->GetPosition();
                m_sink->IsFinished();
            }
        }
    });
    mainThread.join();
    // The teardown thread may be told to leave only after the main one has been joined, since a
    // request left unanswered would keep the loop above spinning for good.
    over.store(true);
    teardown.join();
    EXPECT_FALSE(m_sink->IsFinished());
    EXPECT_EQ(VireRuntime::Sonus2Held(kChannel), 0u) << "the last Stop ended the stream";
}

// A sink that was never started makes no engine call, whatever its addresses: they may be
// anything a script passed.
TEST(Sonus2SinkEngine, ANeverStartedSinkMakesNoEngineCall) {
    TestSupport::MemoryBalance balance;
    ScriptedEngine::Get().Reset();
    {
        HostSink<Sonus2Sink> sink;
        sink->SetEngine(&ScriptedEngine::Audio, &ScriptedEngine::Position, kChannel);
        sink->Pause(nullptr);
        sink->Stop(&balance);
        VireRuntime::Tick();
    }
    // The check comes after the sink's scope has closed, so a call made by its destructor would be
    // caught as well.
    EXPECT_TRUE(ScriptedEngine::Get().EndOfStreamCalls().empty());
}

// Without engine addresses the halves are heard on a silent clock at 48 kHz: the position moves
// with the clock and the sink finishes, as with an engine.
// An engine whose counter stands while it holds audio is told to drop its stream once the limit
// has passed on the runtime clock, with one log line; the position goes on from where the counter
// stood (100 ms in), through what the engine held, on the silent clock.
TEST_F(Sonus2SinkTest, AnEngineWhoseCounterStandsIsLeftAndThePositionGoesOnFromWhereItStood) {
    m_pcm.PushMarker(5000000000);
    m_pcm.PushFrame(8192, 2, 5000000000);  // one half: 8,192 frames, 170.67 ms
    m_pcm.queue.Finish();
    VireRuntime::ClearLog();
    StartAndResume();
    ASSERT_TRUE(TickUntilSubmissions(1));
    ScriptedEngine::Get().SetPosition(4800 * 2);
    EXPECT_EQ(m_sink->GetPosition(), 5100000000u);
    m_clock.AdvanceMs(999);
    EXPECT_EQ(m_sink->GetPosition(), 5100000000u) << "within the limit the engine is waited for";
    EXPECT_EQ(ScriptedEngine::Get().EndOfStreamCalls(), std::vector<bool>{false});
    m_clock.AdvanceMs(1);
    EXPECT_EQ(m_sink->GetPosition(), 5100000000u) << "from where the counter stood";
    EXPECT_EQ(ScriptedEngine::Get().EndOfStreamCalls(), (std::vector<bool>{false, true}));
    m_clock.AdvanceMs(50);
    EXPECT_EQ(m_sink->GetPosition(), 5150000000u);
    EXPECT_FALSE(m_sink->IsFinished());
    m_clock.AdvanceMs(200);
    for (int i = 0; i < 2; ++i) m_sink->GetPosition();  // the end is reached, then the tail clock runs
    m_clock.AdvanceMs(1);
    EXPECT_TRUE(m_sink->IsFinished());
    auto lines = VireRuntime::LogLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const VireRuntime::LogLine& line) {
                                return line.text.find("engine's position stopped moving") != std::string::npos;
                            }),
              1);
    m_sink->Stop(this);
    EXPECT_EQ(ScriptedEngine::Get().EndOfStreamCalls(), (std::vector<bool>{false, true}))
        << "the engine let go already";
}

// Without engine addresses the halves are heard on a silent clock at 48 kHz: the position moves
// with the clock and the sink finishes, as with an engine.
TEST_F(Sonus2SinkTest, WithoutEngineAddressesItPlaysOnASilentClock) {
    m_sink->SetEngine(nullptr, nullptr, kChannel);
    m_pcm.PushMarker(4000000000);
    // 14400 frames are one full half of 8192 and a short one of 6208, so the silent clock has to
    // carry on from one half to the next.
    for (int i = 0; i < 3; ++i) m_pcm.PushFrame(4800, 2, 4000000000);  // 300 ms
    m_pcm.queue.Finish();
    StartAndResume();
    // The first half is heard from the tick that hands it over.
    ASSERT_TRUE(WaitUntil([&] {
        VireRuntime::Tick();
        // The position also equals the marker's time before anything is handed over, so the empty
        // queue is needed to tell that the worker has taken all the input.
        return m_sink->GetPosition() == 4000000000u && m_pcm.queue.GetCount() == 0;
    }));
    uint64_t finishedAt = 0;
    for (uint64_t ms = 0; ms <= 1000 && finishedAt == 0; ms += 10) {
        VireRuntime::Tick();
        // The first tick can free a half, the worker then refills it, and the second tick hands it
        // over, all before the clock moves. Without the wait the clock could run out of queued
        // audio.
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the worker has filled what it can
        VireRuntime::Tick();
        if (m_sink->IsFinished()) finishedAt = ms;
        m_clock.AdvanceMs(10);
    }
    // The clock moves in steps of 10 ms and the end itself does not count as finished, so 310 is
    // the first possible time; the upper bound leaves one step to spare.
    EXPECT_GT(finishedAt, 300u) << "finished once the clock passed the 300 ms of audio";
    EXPECT_LE(finishedAt, 320u);
    // SetUp had given the sink the scripted engine, so this shows that the null addresses replaced
    // it: the list would hold submissions as well as end-of-stream calls.
    EXPECT_TRUE(ScriptedEngine::Get().EndOfStreamCalls().empty());
}

TEST(Sonus2SinkClass, IsAHostObjectWithTheVolumeMemberAndTheConstructorSignature) {
    TestSupport::MemoryBalance balance;
    const ClassInfo& info = Sonus2Sink::ClassDescription();
    AudioSinkTest::ExpectSinkClassDescription(info, "Sonus2Sink");

    const MemberEntry& volume = info.members[0];
    EXPECT_STREQ(volume.name, "volume");
    EXPECT_EQ(volume.kind, MemberKindFloat);
    EXPECT_EQ(volume.size, 4);
    EXPECT_EQ(volume.access, MemberReadWrite);
    EXPECT_STREQ(volume.doc, "Audio volume (from 0 to 1)");
    EXPECT_EQ(volume.getter, nullptr);
    EXPECT_EQ(volume.setter, nullptr);
    // An entry with a null name ends the table, so volume is the only member; the signature map
    // below ends the same way.
    EXPECT_EQ(info.members[1].name, nullptr);

    const Ve::SignatureEntry& init = info.signatures.map[0];
    EXPECT_STREQ(init.name, "__init__");
    EXPECT_STREQ(init.signature.returnType, "None");
    EXPECT_STREQ(init.signature.argTypes[0], "long");
    EXPECT_STREQ(init.signature.argTypes[1], "long");
    EXPECT_STREQ(init.signature.argTypes[2], "int");
    EXPECT_EQ(init.signature.argCount, 3);
    EXPECT_EQ(init.signature.optionalCount, 0);
    EXPECT_EQ(info.signatures.map[1].name, nullptr);

    // The count is compared with this baseline and not with zero, so listeners registered
    // elsewhere do not disturb the test.
    const size_t listeners = VireRuntime::ListenerCount();
    void* out = nullptr;
    ASSERT_TRUE(RootRefLockWR<Sonus2Sink>::Create(kIID_IAudioSinkExposed, &out));
    auto* exposed = static_cast<IAudioSinkExposed*>(out);
    EXPECT_EQ(VireRuntime::ListenerCount(), listeners + 1) << "registered for the tick";
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.Sonus2Sink"), 1);
    auto* sink = dynamic_cast<Sonus2Sink*>(exposed);
    ASSERT_NE(sink, nullptr);
    // With several base classes the IRoot part need not start where the Sonus2Sink object does, so
    // the distance is measured from the converted pointer. Changing the bases or the order of
    // fields moves m_volume, and the table's offset has to follow.
    EXPECT_EQ(reinterpret_cast<char*>(&sink->m_volume) - reinterpret_cast<char*>(static_cast<IRoot*>(exposed)),
              volume.offset)
        << "the host reads and writes the field at this offset from the object's IRoot";
    EXPECT_EQ(sink->m_volume, 1.0f);
    // Gives back the reference that Create returned. It is the last one, so the sink is destroyed
    // and both its tick registration and its instance count must go.
    exposed->Release();
    EXPECT_EQ(VireRuntime::ListenerCount(), listeners);
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.Sonus2Sink"), 0);
}

}  // namespace
