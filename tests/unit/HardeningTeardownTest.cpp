// A player on the real pipeline destroyed in each of its seven states, without a sink, with a
// waveOut sink and with a host-engine sink, paused and not: the last release hands the controller
// to a teardown thread without waiting for any worker (the time it took is printed, and the worst
// case of the run), the teardown finishes without the main thread's help, the next host tick
// reaps it, and afterwards every tracked tag is back where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "HeldStarter.h"

namespace {

using namespace Hardening;
using TestSupport::ManualClock;

constexpr const char* kFixture = "vp8_vorbis.webm";  // video and audio, 2 s
// A host ticks about 60 times a second; the reaper runs on each of those ticks.
constexpr uint32_t kHostTickMs = 16;

// What is played: the fixture, and for the buffering states a long file of the same codecs.
struct Media {
    const char* name;
    const char* fixture;
    const char* longFixture;
    uint32_t copies;          // of the long fixture, for 40 s
    uint64_t longFixtureMs;   // its duration, rounded up to a picture interval
};

// VP8 and Vorbis: 2 s, the long one 20 s.
const Media kVp8Media{"", kFixture, "long_vp8_vorbis.webm", 2, 20040};
// AV1 and Opus, 2 s: the decoder with threads of its own inside the codec library.
const Media kAv1Media{"_AV1", "av1_opus.webm", "av1_opus.webm", 20, 2040};

struct TeardownCase {
    State state;
    SinkKind sink;
    bool paused;
    const Media* media = &kVp8Media;
};

std::string Describe(const TeardownCase& teardown) {
    std::string name;
    for (const StateInfo& state : kStateInfos)
        if (state.value == teardown.state) name = state.name;
    name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
    return name + "_" + SinkName(teardown.sink) + (teardown.paused ? "_Paused" : "_Running") + teardown.media->name;
}

// The parameter's printout, which ctest shows in the test's name.
void PrintTo(const TeardownCase& teardown, std::ostream* out) { *out << Describe(teardown); }

std::string CaseName(const ::testing::TestParamInfo<TeardownCase>& info) { return Describe(info.param); }

// Buffering during playback needs a stream that runs dry after the initial buffering, which
// with audio ends only once 30 s of it are demuxed: the long fixture repeated to 40 s on a
// growing stream that holds its first 34 s.
constexpr uint64_t kBufferingStepNs = 100000000;

bool IsBufferingState(State state) { return state == State::BUFFERING || state == State::FINISHING_BUFFERING; }

// A rig for `state`: the fixture, or for the buffering states the long media on a growing stream.
struct TeardownRig {
    TeardownRig(State state, SinkKind sink, const Media& played) {
        if (!IsBufferingState(state)) {
            rig.reset(new PlayerRig(TestSupport::MediaPath(played.fixture), sink));
            return;
        }
        media = RepeatedMedia(TestSupport::MediaPath(played.longFixture), played.copies, played.longFixtureMs);
        fed = media.size() * 34 / 40;
        growing = GrowingStreamWith(media, fed);
        if (growing != nullptr) growing->AddRef();  // one for the rig, one kept here
        rig.reset(new PlayerRig(growing, sink));
    }
    ~TeardownRig() {
        if (growing != nullptr) growing->End();
        rig.reset();
        if (growing != nullptr) growing->Release();
    }
    // The rest of the media arrives.
    void Complete() {
        growing->Append(media.data() + fed, media.size() - fed);
        growing->End();
    }

    Bytes media;
    size_t fed = 0;
    IVireGrowingStream* growing = nullptr;
    std::unique_ptr<PlayerRig> rig;
};

// Drives a new rig into `target`; false when it did not get there.
bool Reach(ManualClock& clock, TeardownRig& setup, State target) {
    PlayerRig& rig = *setup.rig;
    if (target == State::UNINITIALIZED) {
        // A controller that could not be allocated leaves the player holding stream and sink.
        VireRuntime::FailAllocations("VideoPlayer.m_video", 1);
        const bool initialized = rig.Initialize();
        VireRuntime::FailAllocations("VideoPlayer.m_video", 0);
        return initialized && rig.GetState() == State::UNINITIALIZED;
    }
    if (!rig.Initialize()) return false;
    if (target == State::PARSING_METADATA) return rig.GetState() == State::PARSING_METADATA;
    if (target == State::INITIAL_BUFFERING) {
        // The tick after the metadata has arrived makes the decoders, whose queues are empty.
        VideoInfo info;
        if (!TestSupport::WaitUntil([&] { return rig.player().GetVideoInfo(info).Succeeded(); })) return false;
        HostTick(clock, 0);
        return rig.GetState() == State::INITIAL_BUFFERING;
    }
    if (IsBufferingState(target)) {
        // Buffering because the data ran out (the reader waits in the stream), not because a busy
        // machine left the decoders behind for a moment.
        const auto starved = [&] { return rig.GetState() == State::BUFFERING && setup.growing->GetWaitingReaders() > 0; };
        if (!TickUntil(clock, starved, kBufferingStepNs)) return false;
        if (target == State::BUFFERING) return true;
        setup.Complete();
        return TickUntil(clock, [&] { return rig.GetState() == State::FINISHING_BUFFERING; }, 0);
    }
    if (!TickUntil(clock, [&] { return rig.GetState() == State::PLAYING; }, 0)) return false;
    if (target == State::PLAYING) {
        // Some playing time; a machine too slow for the clock's pace makes the player buffer on
        // the way, and the clock moves on until it plays again.
        for (int tick = 0; tick < 5; ++tick) HostTick(clock);
        rig.AfterTick();
        return TickUntil(clock, [&] { return rig.GetState() == State::PLAYING; });
    }
    return PlayToEnd(clock, rig) && rig.IsDone();
}

// Ticks at the host's pace until the deleter has reaped every record; the ticks it took.
int ReapAtHostPace() {
    for (int ticks = 0; ticks < 2000; ++ticks) {
        if (VideoPlayerDeleter::PendingCount() == 0) return ticks;
        VireRuntime::Tick();
        NoxThreadSleep(kHostTickMs);
    }
    return -1;
}

class HardeningTeardown : public ::testing::TestWithParam<TeardownCase> {
protected:
    void SetUp() override {
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
    void TearDown() override {
        ReapAtHostPace();  // what a failed case left
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
    static void TearDownTestSuite() {
        std::printf("worst teardown release on the main thread: %.3f ms; most host ticks to the reaping: %d\n",
                    static_cast<double>(worst.count()) / 1e6, mostTicks);
    }

    static std::chrono::nanoseconds worst;
    static int mostTicks;
};

std::chrono::nanoseconds HardeningTeardown::worst{0};
int HardeningTeardown::mostTicks = 0;

TEST_P(HardeningTeardown, DestroyedPlayerReturnsAtOnceIsReapedSoonAndLeavesNothing) {
    const TeardownCase teardown = GetParam();
    const auto memoryBefore = LiveBlocksByTag();
    {
        ManualClock clock;
        TeardownRig setup(teardown.state, teardown.sink, *teardown.media);
        PlayerRig& rig = *setup.rig;
        ASSERT_TRUE(rig.Made());
        ASSERT_TRUE(Reach(clock, setup, teardown.state)) << "got to state " << static_cast<int>(rig.GetState());
        if (teardown.paused) rig.player().Pause();

        const std::chrono::nanoseconds took = rig.ReleasePlayer();
        worst = std::max(worst, took);
        std::printf("release took %.3f ms\n", static_cast<double>(took.count()) / 1e6);
        // Handed to the deleter, not destroyed here: the record waits for a tick to reap it. In
        // BUFFERING the reader waits for data that has not come, so the teardown cannot have
        // finished: the release returned without waiting for it. The stream's end lets it go.
        EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 1u);
        if (teardown.state == State::BUFFERING) {
            EXPECT_EQ(VideoPlayerDeleter::FinishedCount(), 0u);
            setup.growing->End();
        }
        EXPECT_TRUE(TestSupport::WaitUntil([] { return VideoPlayerDeleter::FinishedCount() == 1; }))
            << "the teardown never finished on its own";
        const int ticks = ReapAtHostPace();
        mostTicks = std::max(mostTicks, ticks);
        EXPECT_EQ(ticks, 1) << "a finished teardown is reaped by the next tick";
    }
    EXPECT_EQ(LiveBlocksByTag(), memoryBefore);
}

std::vector<TeardownCase> AllCases() {
    std::vector<TeardownCase> cases;
    for (const StateInfo& state : kStateInfos)
        for (SinkKind sink : {SinkKind::None, SinkKind::WaveOut, SinkKind::HostEngine})
            for (bool paused : {false, true}) cases.push_back(TeardownCase{state.value, sink, paused});
    // AV1 in every state, through one sink.
    for (const StateInfo& state : kStateInfos)
        cases.push_back(TeardownCase{state.value, SinkKind::WaveOut, false, &kAv1Media});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryState, HardeningTeardown, ::testing::ValuesIn(AllCases()), CaseName);

// A player dropped, or initialized again on its stream, while the threads it asked for still wait
// for the starter thread (held meanwhile): neither call waits for them. Threads not made yet are
// taken back by the joins (those of the controller replaced), or made and joined by the teardown;
// the player initialized again plays to its end, and nothing is left behind.
TEST(HardeningThreadStart, PlayerDroppedOrInitializedAgainWhileItsThreadsWaitToBeMade) {
    enum class Pending { Reader, Decoders };
    for (Pending pending : {Pending::Reader, Pending::Decoders}) {
        for (bool drop : {true, false}) {
            SCOPED_TRACE(std::string(pending == Pending::Reader ? "reader" : "decoders") + (drop ? ", dropped" : ", again"));
            const auto memoryBefore = LiveBlocksByTag();
            {
                ManualClock clock;
                PlayerRig rig(TestSupport::MediaPath(kFixture), SinkKind::WaveOut);
                ASSERT_TRUE(rig.Made());
                if (pending == Pending::Decoders) {
                    ASSERT_TRUE(rig.Initialize());
                    VideoInfo info;
                    ASSERT_TRUE(TestSupport::WaitUntil([&] { return rig.player().GetVideoInfo(info).Succeeded(); }));
                }
                {
                    TestSupport::HeldStarter held;
                    ASSERT_TRUE(held.Holds());
                    if (pending == Pending::Reader) {
                        ASSERT_TRUE(rig.Initialize());
                    } else {
                        HostTick(clock);
                        EXPECT_EQ(rig.GetState(), State::INITIAL_BUFFERING);
                    }
                    if (drop)
                        rig.ReleasePlayer();
                    else
                        ASSERT_TRUE(rig.Initialize());
                    EXPECT_FALSE(held.GaveUp()) << "the call waited for the starter thread";
                }
                if (!drop) {
                    EXPECT_TRUE(PlayToEnd(clock, rig));
                    EXPECT_TRUE(rig.IsDone());
                    EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
                    EXPECT_GT(rig.PicturesShown(), 0);
                }
            }
            EXPECT_GE(ReapAtHostPace(), 0);
            EXPECT_EQ(LiveBlocksByTag(), memoryBefore);
        }
    }
}

}  // namespace

