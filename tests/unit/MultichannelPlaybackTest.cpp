// A 5.1 track on each sink, from the fixture with one tone per channel (L 300 Hz, R 500, C 700,
// LFE 70, Ls 1100, Rs 1300): on waveOut each tone on its own WAVE channel of a
// WAVE_FORMAT_EXTENSIBLE device, on the host engine the stereo downmix (left L, C, Ls; right R,
// C, Rs; LFE on neither side) at the levels of its weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "HardeningSupport.h"

namespace {

using namespace Hardening;
using TestSupport::ManualClock;

constexpr const char* kFixture = "surround_opus.webm";
constexpr double kRate = 48000.0;
constexpr double kToneLevel = 0.3;  // each tone's amplitude in the source

struct Tone {
    const char* speaker;
    double frequency;
};
// In WAVE order (L R C LFE BL BR), the speakers of the 5.1 mask.
const Tone kTones[] = {{"L", 300}, {"R", 500}, {"C", 700}, {"LFE", 70}, {"Ls", 1100}, {"Rs", 1300}};

// The amplitude (full scale 1) of one frequency in one channel of interleaved samples, over the
// middle of the playback (whole periods of every tone: 0.2 s to 0.8 s).
template <class Sample>
double Amplitude(const std::vector<Sample>& interleaved, uint32_t channels, uint32_t channel, double frequency,
                 double fullScale) {
    const auto first = static_cast<size_t>(0.2 * kRate);
    const auto last = static_cast<size_t>(0.8 * kRate);
    double re = 0.0;
    double im = 0.0;
    for (size_t n = first; n < last && n * channels + channel < interleaved.size(); ++n) {
        const double value = static_cast<double>(interleaved[n * channels + channel]) / fullScale;
        const double phase = 2.0 * M_PI * frequency * static_cast<double>(n) / kRate;
        re += value * std::cos(phase);
        im += value * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(last - first);
}

void Play(SinkKind sink) {
    ManualClock clock;
    PlayerRig rig(TestSupport::MediaPath(kFixture), sink);
    ASSERT_TRUE(rig.Made());
    ASSERT_TRUE(rig.Initialize());
    ASSERT_TRUE(PlayToEnd(clock, rig, 3000));
    EXPECT_TRUE(rig.IsDone());
    EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
    rig.ReleasePlayer();
    ReapAll(clock);
}

class MultichannelPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
    void TearDown() override {
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
};

TEST_F(MultichannelPlayback, EachToneReachesItsSpeakerOnWaveOut) {
    Play(SinkKind::WaveOut);
    const VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    EXPECT_EQ(capture.formatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(capture.channelMask, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT | SPEAKER_FRONT_CENTER |
                                       SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT);
    ASSERT_EQ(capture.channels, 6u);
    EXPECT_EQ(capture.sampleRate, 48000u);
    EXPECT_EQ(capture.samples.size(), 6u * 48000u);
    for (uint32_t channel = 0; channel < 6; ++channel) {
        for (uint32_t tone = 0; tone < 6; ++tone) {
            const double level = Amplitude(capture.samples, 6, channel, kTones[tone].frequency, 32768.0);
            if (tone == channel) {
                EXPECT_NEAR(level, kToneLevel, 0.03) << kTones[channel].speaker << " channel";
            } else {
                EXPECT_LT(level, 0.01) << kTones[tone].speaker << "'s tone on the " << kTones[channel].speaker
                                       << " channel";
            }
        }
    }
}

TEST_F(MultichannelPlayback, TheHostEngineHearsTheStereoDownmix) {
    Play(SinkKind::HostEngine);
    const std::vector<float> played = VireRuntime::Sonus2Captured(0);
    EXPECT_EQ(played.size(), 2u * 48000u);
    // Full scale on every channel at full scale: the front weight is 1 / (1 + 2 × -3 dB).
    const double front = kToneLevel / (1.0 + 2.0 * std::sqrt(0.5));
    const double minus3dB = front * std::sqrt(0.5);
    const struct {
        const char* speaker;
        double frequency;
        double left;
        double right;
    } expected[] = {{"L", 300, front, 0},        {"R", 500, 0, front},         {"C", 700, minus3dB, minus3dB},
                    {"LFE", 70, 0, 0},            {"Ls", 1100, minus3dB, 0},    {"Rs", 1300, 0, minus3dB}};
    for (const auto& tone : expected) {
        EXPECT_NEAR(Amplitude(played, 2, 0, tone.frequency, 1.0), tone.left, 0.01) << tone.speaker << " on the left";
        EXPECT_NEAR(Amplitude(played, 2, 1, tone.frequency, 1.0), tone.right, 0.01) << tone.speaker << " on the right";
    }
}

}  // namespace
