// Pictures against the host's tick rate, on the real pipeline and the manual clock: at 60 ticks
// per second every picture of a 60, 50, 30, 25 or 24 fps file is shown, in order, at the tick
// nearest its time; at 30 ticks per second a 60 fps file shows every other picture and counts
// the rest as dropped; and the player's statistics equal what its texture saw. Between ticks
// the test waits until the decoder has filled its output (or decoded everything), so nothing
// depends on the machine's speed. (At the very end the output may not yet be marked finished
// when the test moves on; the controller then buffers for a moment, which changes no picture.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "NoxMutex.h"
#include "TestSupport.h"
#include "VideoController.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireRuntimeObjects.h"

namespace {

using Hardening::MakeSink;
using Hardening::Player;
using Hardening::SinkKind;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kClockUnitNs = 100;  // the runtime clock counts at 10 MHz
// Pictures beyond the one on screen when the decoder's output queue is full.
constexpr uint32_t kFullOutputAhead = 4;

// Host ticks at an exact rate: the clock moves to tick k's time, k / rate seconds, in whole
// clock units, so that the rate does not drift with rounding. With `offPictures` the first tick
// comes a quarter of an interval early: playback starts at the first picture, and at half the
// file's rate every other picture would then stand exactly half a tick from two ticks, where
// which one shows it is a tie.
class SteadyTicks {
public:
    SteadyTicks(TestSupport::ManualClock& clock, uint32_t perSecond, bool offPictures = false)
        : m_clock(clock), m_perSecond(perSecond), m_early(offPictures ? 1 : 0) {}
    void Advance() {
        ++m_count;
        const uint64_t units = (m_count * 4 - m_early) * (1000000000 / kClockUnitNs) / (4 * m_perSecond);
        m_clock.AdvanceNs((units - m_units) * kClockUnitNs);
        m_units = units;
    }
    uint64_t IntervalNs() const { return 1000000000 / m_perSecond; }

private:
    TestSupport::ManualClock& m_clock;
    uint32_t m_perSecond;
    uint64_t m_early;
    uint64_t m_count = 0;
    uint64_t m_units = 0;
};

// A guard against a hang only: ticks before playback wait a millisecond each for the reader and
// the decoder, and the clock moves only once playback runs.
constexpr auto kGuard = std::chrono::seconds(60);

bool WithinGuard(std::chrono::steady_clock::time_point started) {
    return std::chrono::steady_clock::now() - started < kGuard;
}

// What the next tick needs: the decoder's output full, or every picture of the file decoded.
// `consumed` are the pictures that left the output or stand at its front.
bool DecoderIsAhead(const PlaybackStatistics& statistics, uint32_t consumed, uint32_t pictures) {
    return statistics.decoded >= pictures || statistics.decoded >= statistics.dropped + consumed + kFullOutputAhead;
}

struct PacingCase {
    const char* file;
    uint32_t ticksPerSecond;
    uint32_t pictures;  // in the file
    uint32_t shown;     // every picture, or every other one and the last (a stream's last is always shown)
};

class PicturePacingTest : public ::testing::TestWithParam<PacingCase> {};

// The controller alone (no sink: the wall clock is the media clock): the picture current after
// each tick, and the media time at the tick where each one first became current.
TEST_P(PicturePacingTest, EveryPictureAtTheTickNearestItsTime) {
    const PacingCase c = GetParam();
    TestSupport::MemoryBalance balance;
    TestSupport::ManualClock clock;
    IVireStream* stream = VireRuntime::OpenFileStream(TestSupport::MediaPath(c.file).c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    {
        VideoController controller(nullptr, stream->GetNoxStream(), 0, false);
        SteadyTicks ticks(clock, c.ticksPerSecond, c.shown < c.pictures);
        std::vector<uint64_t> shown;
        std::vector<int64_t> offsets;  // media time minus picture time, when it is first shown
        const auto started = std::chrono::steady_clock::now();
        while (controller.GetState() != State::DONE && WithinGuard(started)) {
            controller.Update();
            if (controller.GetState() == State::PLAYING) {
                ScopedLock lock(*controller.GetCurrentFrameMutex());
                const VideoFrame* current = controller.GetCurrentFrame();
                if (current != nullptr && (shown.empty() || shown.back() != current->timestamp)) {
                    shown.push_back(current->timestamp);
                    offsets.push_back(static_cast<int64_t>(controller.GetMediaTime() - current->timestamp));
                }
            }
            const auto consumed = static_cast<uint32_t>(shown.size());
            ASSERT_TRUE(TestSupport::WaitUntil([&] {
                return controller.GetState() < State::INITIAL_BUFFERING ||
                       DecoderIsAhead(controller.GetStatistics(), consumed, c.pictures);
            }));
            // Decoded is not yet converted: the conversion stage too has handed over what it can.
            ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
            if (controller.GetState() >= State::PLAYING)
                ticks.Advance();
            else
                NoxThreadSleep(1);
        }
        ASSERT_EQ(controller.GetState(), State::DONE);
        EXPECT_EQ(shown.size(), c.shown);
        for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << "in order, each once";
        const auto halfTick = static_cast<int64_t>(ticks.IntervalNs() / 2);
        for (size_t i = 0; i < offsets.size(); ++i)
            EXPECT_LE(std::abs(offsets[i]), halfTick) << "picture at " << shown[i] / kMs << " ms";
        if (c.shown < c.pictures) {
            // Every other picture: two of the file's intervals (33 or 34 ms) between those shown.
            for (size_t i = 1; i + 1 < shown.size(); ++i)
                EXPECT_NEAR(static_cast<double>(shown[i] - shown[i - 1]) / kMs, 33.5, 0.5) << i;
        }
        const PlaybackStatistics statistics = controller.GetStatistics();
        EXPECT_EQ(statistics.parsed, c.pictures);
        EXPECT_EQ(statistics.decoded, c.pictures);
        EXPECT_EQ(statistics.dropped, c.pictures - c.shown);
        EXPECT_EQ(statistics.corrupted, 0u);
    }
    stream->Release();
}

INSTANTIATE_TEST_SUITE_P(FrameRates, PicturePacingTest,
                         ::testing::Values(PacingCase{"pace_60fps_vorbis.webm", 60, 60, 60},
                                           PacingCase{"pace_50fps.webm", 60, 50, 50},
                                           PacingCase{"pace_30fps.webm", 60, 30, 30},
                                           PacingCase{"pace_25fps.webm", 60, 25, 25},
                                           PacingCase{"pace_24fps.webm", 60, 24, 24},
                                           PacingCase{"pace_60fps_vorbis.webm", 30, 60, 31}),
                         [](const ::testing::TestParamInfo<PacingCase>& param) {
                             std::string name = param.param.file;
                             name = name.substr(0, name.find('.')) + "_at_" + std::to_string(param.param.ticksPerSecond);
                             return name;
                         });

// The player with a texture from the start, with and without a sink (whose position is then
// the media clock): its statistics are what the texture saw, the file's every picture (or every
// other one and the last) written once and the rest dropped.
TEST(PlaybackStatistics, EqualWhatTheTextureSaw) {
    struct Case {
        SinkKind sink;
        uint32_t ticksPerSecond;
        uint32_t presented;
    };
    const uint32_t pictures = 60;
    for (const Case& c : {Case{SinkKind::None, 60, 60}, Case{SinkKind::WaveOut, 60, 60}, Case{SinkKind::None, 30, 31},
                          Case{SinkKind::WaveOut, 30, 31}}) {
        SCOPED_TRACE(::testing::Message() << Hardening::SinkName(c.sink) << " at " << c.ticksPerSecond);
        TestSupport::MemoryBalance balance;
        TestSupport::ManualClock clock;
        IVireStream* stream =
            VireRuntime::OpenFileStream(TestSupport::MediaPath("pace_60fps_vorbis.webm").c_str(), nullptr);
        IAudioSinkExposed* sink = MakeSink(c.sink);
        ILumTextureProbe* texture = VireRuntime::CreateTexture(64, 48);
        Player* player = Player::New();
        ASSERT_TRUE(stream != nullptr && texture != nullptr && player != nullptr);
        ASSERT_TRUE(player->Initialize(stream, sink, 0, false).Succeeded());
        player->SetBgraTexture(texture);
        const PlaybackStatistics before = player->GetPlaybackStatistics();
        EXPECT_EQ(before.parsed + before.decoded + before.presented + before.dropped + before.corrupted, 0u);
        SteadyTicks ticks(clock, c.ticksPerSecond, c.presented < pictures);
        const auto started = std::chrono::steady_clock::now();
        while (player->GetState() != static_cast<int32_t>(State::DONE) && WithinGuard(started)) {
            VireRuntime::Tick();
            const PlaybackStatistics now = player->GetPlaybackStatistics();
            ASSERT_EQ(static_cast<int64_t>(now.presented), texture->GetWriteCount());
            ASSERT_TRUE(TestSupport::WaitUntil([&] {
                return player->GetState() < static_cast<int32_t>(State::INITIAL_BUFFERING) ||
                       DecoderIsAhead(player->GetPlaybackStatistics(), now.presented, pictures);
            }));
            // The sink's worker too has taken what the device played before the clock moves on.
            ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
            if (player->GetState() >= static_cast<int32_t>(State::PLAYING))
                ticks.Advance();
            else
                NoxThreadSleep(1);
        }
        ASSERT_EQ(player->GetState(), static_cast<int32_t>(State::DONE));
        const PlaybackStatistics after = player->GetPlaybackStatistics();
        EXPECT_EQ(after.parsed, pictures);
        EXPECT_EQ(after.decoded, pictures);
        EXPECT_EQ(after.presented, c.presented);
        EXPECT_EQ(static_cast<int64_t>(after.presented), texture->GetWriteCount());
        EXPECT_EQ(after.dropped, pictures - c.presented);
        EXPECT_EQ(after.corrupted, 0u);
        player->Release();
        EXPECT_TRUE(TestSupport::WaitUntil([] {
            VireRuntime::Tick();
            return VideoPlayerDeleter::PendingCount() == 0;
        }));
        texture->Release();
        if (sink != nullptr) sink->Release();
        stream->Release();
    }
}

}  // namespace
