// Load: sixteen players at once on the real pipeline (a mix of fixtures, without a sink, with
// waveOut and with the host engine, each on a channel of its own), beside two growing streams
// fed at half the speed of playback, one played with a waveOut sink and one without: every
// player finishes, nothing deadlocks, each growing stream goes through BUFFERING and
// FINISHING_BUFFERING before it is DONE, and once all are reaped nothing is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HardeningSupport.h"

namespace {

using namespace Hardening;
using TestSupport::ManualClock;

constexpr int kPlayers = 16;
const char* const kFixtures[] = {"vp8_vorbis.webm",  "vp9_vorbis.webm",      "vp8_alpha.webm",   "vp9_alpha.webm",
                                 "video_only_vp9.webm", "audio_only_vorbis.webm", "live_vp8_vorbis.webm",
                                 "cues_front.webm",  "laced_vorbis.webm",    "odd_vp8_alpha.webm", "vp9_444.webm"};
const SinkKind kSinks[] = {SinkKind::None, SinkKind::WaveOut, SinkKind::HostEngine};

// The long fixture (20 s) four times over: with audio, playback begins once 30 s of it are
// demuxed, so at half speed the stream runs dry only after 60 s of media have arrived.
constexpr const char* kLongFixture = "long_vp8_vorbis.webm";
constexpr uint64_t kLongFixtureMs = 20040;
constexpr uint32_t kCopies = 4;
constexpr uint64_t kStepNs = 100000000;  // 100 ms of clock per tick
constexpr int kGuardTicks = 6000;        // 600 s of clock: a guard against a deadlock only

// A growing stream that receives its media at `rate` times the speed of playback, and the
// states its player went through.
struct GrowingPlayback {
    GrowingPlayback(const Bytes& bytes, uint64_t mediaNs, SinkKind sink) : media(bytes) {
        bytesPerTick = static_cast<size_t>(uint64_t{media.size()} * kStepNs / mediaNs / 2);
        stream = GrowingStreamWith(media, 0);
        if (stream != nullptr) stream->AddRef();  // one for the rig, one to feed through
        rig.reset(new PlayerRig(stream, sink, kPlayers));
    }
    ~GrowingPlayback() {
        if (stream != nullptr) stream->End();
        rig.reset();
        if (stream != nullptr) stream->Release();
    }

    void Feed() {
        if (fed == media.size()) return;
        const size_t next = std::min(media.size(), fed + bytesPerTick);
        stream->Append(media.data() + fed, next - fed);
        fed = next;
        if (fed == media.size()) stream->End();
    }
    void Watch() {
        rig->AfterTick();
        const State state = rig->GetState();
        if (states.empty() || states.back() != state) states.push_back(state);
    }
    bool Saw(State state) const { return std::find(states.begin(), states.end(), state) != states.end(); }

    Bytes media;
    size_t bytesPerTick = 0;
    size_t fed = 0;
    IVireGrowingStream* stream = nullptr;
    std::unique_ptr<PlayerRig> rig;
    std::vector<State> states;
};

bool IsFinished(PlayerRig& rig) { return rig.IsDone() || rig.HasError(); }

TEST(HardeningLoad, SixteenPlayersAndTwoSlowGrowingStreamsAllFinish) {
    const auto memoryBefore = LiveBlocksByTag();
    VireRuntime::WaveOutClearCapture();
    VireRuntime::Sonus2Reset();
    {
        ManualClock clock;
        std::vector<std::unique_ptr<PlayerRig>> players;
        for (int i = 0; i < kPlayers; ++i) {
            const char* fixture = kFixtures[i % (sizeof kFixtures / sizeof *kFixtures)];
            players.emplace_back(new PlayerRig(TestSupport::MediaPath(fixture), kSinks[i % 3], i));
            ASSERT_TRUE(players.back()->Initialize()) << fixture;
        }
        const Bytes longMedia = RepeatedMedia(TestSupport::MediaPath(kLongFixture), kCopies, kLongFixtureMs);
        ASSERT_FALSE(longMedia.empty());
        const uint64_t longNs = kCopies * kLongFixtureMs * 1000000;
        std::vector<std::unique_ptr<GrowingPlayback>> growing;
        growing.emplace_back(new GrowingPlayback(longMedia, longNs, SinkKind::WaveOut));
        growing.emplace_back(new GrowingPlayback(longMedia, longNs, SinkKind::None));
        for (auto& playback : growing) ASSERT_TRUE(playback->rig->Initialize());

        int ticks = 0;
        auto allFinished = [&] {
            for (auto& rig : players)
                if (!IsFinished(*rig)) return false;
            for (auto& playback : growing)
                if (!IsFinished(*playback->rig)) return false;
            return true;
        };
        for (; ticks < kGuardTicks && !allFinished(); ++ticks) {
            for (auto& playback : growing) playback->Feed();
            // The short files at the host's pace, then the clock in larger steps for the long ones.
            const bool shortOnesPlaying = std::any_of(players.begin(), players.end(),
                                                      [](const std::unique_ptr<PlayerRig>& rig) { return !IsFinished(*rig); });
            HostTick(clock, shortOnesPlaying ? kTickNs : kStepNs);
            for (auto& rig : players) rig->AfterTick();
            for (auto& playback : growing) playback->Watch();
        }
        std::printf("all finished after %d ticks\n", ticks);
        for (int i = 0; i < kPlayers; ++i) {
            PlayerRig& rig = *players[static_cast<size_t>(i)];
            const std::string fixture = kFixtures[i % (sizeof kFixtures / sizeof *kFixtures)];
            SCOPED_TRACE(fixture + " with " + SinkName(kSinks[i % 3]));
            EXPECT_TRUE(rig.IsDone());
            EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
            if (fixture != "audio_only_vorbis.webm") {
                EXPECT_GT(rig.PicturesShown(), 0);
            }
        }
        for (auto& playback : growing) {
            SCOPED_TRACE(SinkName(playback->rig->sink() != nullptr ? SinkKind::WaveOut : SinkKind::None));
            std::string seen;
            for (State state : playback->states) seen += std::to_string(static_cast<int>(state)) + " ";
            std::printf("growing stream states: %s\n", seen.c_str());
            EXPECT_TRUE(playback->rig->IsDone()) << seen;
            EXPECT_FALSE(playback->rig->HasError()) << playback->rig->ErrorText();
            EXPECT_TRUE(playback->Saw(State::BUFFERING)) << seen;
            EXPECT_TRUE(playback->Saw(State::FINISHING_BUFFERING)) << seen;
            EXPECT_GT(playback->rig->PicturesShown(), 0);
        }
        for (auto& rig : players) rig->ReleasePlayer();
        for (auto& playback : growing) playback->rig->ReleasePlayer();
        EXPECT_GE(ReapAll(clock), 0);
        growing.clear();
        players.clear();
    }
    VireRuntime::WaveOutClearCapture();
    VireRuntime::Sonus2Reset();
    EXPECT_EQ(LiveBlocksByTag(), memoryBefore);
}

}  // namespace
