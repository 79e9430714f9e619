// Opus through the whole pipeline (stream, parser, decoder, sink) on the manual clock: what each
// sink plays is libopus's decode of the track; a seek lands on its target within a sample of the
// 48 kHz clock; and the real-world Opus files play to DONE with sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AudioTime.h"
#include "HardeningSupport.h"
#include "OpusReference.h"

namespace {

using namespace Hardening;
using TestSupport::ManualClock;

constexpr uint32_t kRate = OpusReference::kRate;
constexpr int kGuardTicks = 3000;  // 60 s of media time: a guard against a hang

class OpusPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
    void TearDown() override {
        ReapAll(clock);
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }

    // Plays to the end; false when neither DONE nor an error came.
    bool PlayToDone(PlayerRig& rig) {
        if (!PlayToEnd(clock, rig, kGuardTicks)) return false;
        EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
        return rig.IsDone();
    }

    ManualClock clock;
};

// The host engine's floats back to the 16-bit samples they came from (stereo at 48 kHz: no
// resampling, no mixing).
std::vector<int16_t> EngineSamples() {
    std::vector<int16_t> samples;
    for (float value : VireRuntime::Sonus2Captured(0)) samples.push_back(static_cast<int16_t>(value * 32768.0f));
    return samples;
}

TEST_F(OpusPlayback, EachSinkPlaysLibopussDecodeOfTheTrack) {
    const OpusReference::Track track = OpusReference::ReadTrack(TestSupport::MediaPath("vp8_opus.webm"));
    ASSERT_TRUE(track.found);
    const OpusReference::Decoded reference = OpusReference::Decode(track.head, track.blocks);
    for (SinkKind sink : {SinkKind::WaveOut, SinkKind::HostEngine}) {
        SCOPED_TRACE(SinkName(sink));
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
        {
            PlayerRig rig(TestSupport::MediaPath("vp8_opus.webm"), sink);
            ASSERT_TRUE(rig.Initialize());
            ASSERT_TRUE(PlayToDone(rig));
            EXPECT_GT(rig.PicturesShown(), 40);
        }
        const std::vector<int16_t> played =
            sink == SinkKind::WaveOut ? VireRuntime::WaveOutCapture().samples : EngineSamples();
        EXPECT_EQ(played.size(), reference.samples.size());
        EXPECT_TRUE(played == reference.samples) << "the sink did not play libopus's decode";
    }
}

// Where in the uninterrupted decode `played` (a stretch heard after a seek, with the decoder
// still settling from its pre-roll) fits best, searched around `expected` (samples per channel).
uint64_t BestFit(const std::vector<int16_t>& reference, const std::vector<int16_t>& played, uint64_t expected) {
    constexpr uint64_t kSearch = 480;  // 10 ms either way
    constexpr size_t kCompared = 4800;
    uint64_t best = 0;
    double bestError = -1.0;
    for (uint64_t at = expected > kSearch ? expected - kSearch : 0; at <= expected + kSearch; ++at) {
        double error = 0.0;
        for (size_t i = 960; i < kCompared && 2 * (at + i) + 1 < reference.size() && 2 * i + 1 < played.size(); ++i)
            for (size_t c = 0; c < 2; ++c) {
                const double d = reference[static_cast<size_t>(2 * (at + i) + c)] - played[2 * i + c];
                error += d * d;
            }
        if (bestError < 0.0 || error < bestError) {
            bestError = error;
            best = at;
        }
    }
    return best;
}

// The parser hands the decoder the seek's target: the first sample heard after the seek is the
// one at the target, within a sample.
TEST_F(OpusPlayback, ASeekLandsOnTheTargetWithinASample) {
    const OpusReference::Track track = OpusReference::ReadTrack(TestSupport::MediaPath("vp8_opus.webm"));
    ASSERT_TRUE(track.found);
    const OpusReference::Decoded raw = OpusReference::Decode(track.head, track.blocks, false);
    for (uint64_t target : {uint64_t{500000000}, uint64_t{1234567891}}) {
        SCOPED_TRACE("target " + std::to_string(target));
        VireRuntime::WaveOutClearCapture();
        PlayerRig rig(TestSupport::MediaPath("vp8_opus.webm"), SinkKind::WaveOut);
        ASSERT_TRUE(rig.Initialize());
        ASSERT_TRUE(TickUntil(clock, [&] {
            rig.AfterTick();
            return rig.GetState() == State::PLAYING && rig.player().GetMediaTime() > 1500000000;
        }));
        const size_t heardBefore = VireRuntime::WaveOutCapture().samples.size();
        rig.player().Seek(target);
        ASSERT_TRUE(PlayToDone(rig));
        const std::vector<int16_t> all = VireRuntime::WaveOutCapture().samples;
        // What was heard before the seek took effect is the start of the decode.
        size_t prefix = 0;
        while (prefix < all.size() && prefix + raw.preSkip * 2 < raw.samples.size() &&
               all[prefix] == raw.samples[prefix + raw.preSkip * 2])
            ++prefix;
        prefix -= prefix % 2;
        ASSERT_GE(prefix, heardBefore);
        const std::vector<int16_t> after(all.begin() + static_cast<std::ptrdiff_t>(prefix), all.end());
        // The decode's sample at the target: the block timeline is late by the CodecDelay.
        const uint64_t expected = OpusReference::FirstSampleFrom(track, target + track.codecDelay).index;
        const uint64_t found = BestFit(raw.samples, after, expected);
        EXPECT_LE(found, expected + 1);
        EXPECT_GE(found + 1, expected);
        EXPECT_EQ(after.size(), raw.samples.size() - 2 * found);
    }
}

// The real-world files with Opus audio, each on its own so that what the device played is its.
TEST_F(OpusPlayback, RealWorldOpusFilesPlayToDoneWithSound) {
    const struct {
        const char* name;
        uint32_t audioTrack;
    } files[] = {
        {"rustav_bbb-vp9-opus.webm", 0},          {"libwebm_bbb_480p_vp9_opus_1second.webm", 0},
        {"mediabunny_trim-buck-bunny.webm", 0},   {"hsebml_firefox-mrec-opus.webm", 0},
        {"tsebml_chrome57.webm", 0},              {"tsebml_firefox55nightly.webm", 0},
        {"ebmlgo_sample.webm", 0},                {"moviepy_no_duration.webm", 0},
        {"derived_multi-audio.webm", 2},
    };
    if (MemoryStream::LoadFile(TestSupport::PeerMediaPath(files[0].name)).empty())
        GTEST_SKIP() << "no real-world files: " << VP_PEER_MEDIA_DIR << " is absent";
    for (const auto& file : files) {
        for (SinkKind sink : {SinkKind::WaveOut, SinkKind::HostEngine}) {
            SCOPED_TRACE(std::string(file.name) + " on " + SinkName(sink));
            VireRuntime::WaveOutClearCapture();
            VireRuntime::Sonus2Reset();
            PlayerRig rig(TestSupport::PeerMediaPath(file.name), sink);
            ASSERT_TRUE(rig.Initialize(false, file.audioTrack));
            EXPECT_TRUE(PlayToDone(rig));
            const size_t played = sink == SinkKind::WaveOut ? VireRuntime::WaveOutCapture().samples.size()
                                                            : VireRuntime::Sonus2Captured(0).size();
            EXPECT_GT(played, 48000u / 2) << "less than half a second of sound";
        }
    }
}

}  // namespace
