// The channel layouts of 1 to 8 channels: the waveOut speaker masks and sample order, and the
// host engine's stereo downmix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelLayout.h"

namespace {

// Each count's channels in the codec's order, and the speakers of its WAVE layout in the order
// of their mask bits.
struct Layout {
    uint32_t mask;
    std::vector<std::string> codecOrder;
    std::vector<std::string> waveOrder;
};

const Layout kLayouts[] = {
    {0x4, {"M"}, {"M"}},
    {0x3, {"L", "R"}, {"L", "R"}},
    {0x7, {"L", "C", "R"}, {"L", "R", "C"}},
    {0x33, {"L", "R", "BL", "BR"}, {"L", "R", "BL", "BR"}},
    {0x37, {"L", "C", "R", "BL", "BR"}, {"L", "R", "C", "BL", "BR"}},
    {0x3F, {"L", "C", "R", "BL", "BR", "LFE"}, {"L", "R", "C", "LFE", "BL", "BR"}},
    {0x70F, {"L", "C", "R", "SL", "SR", "BC", "LFE"}, {"L", "R", "C", "LFE", "BC", "SL", "SR"}},
    {0x63F, {"L", "C", "R", "SL", "SR", "BL", "BR", "LFE"}, {"L", "R", "C", "LFE", "BL", "BR", "SL", "SR"}},
};

uint32_t Channels(const Layout& layout) { return static_cast<uint32_t>(layout.codecOrder.size()); }

TEST(ChannelLayout, WaveMasksNameTheSpeakersOfEachCount) {
    for (const Layout& layout : kLayouts) EXPECT_EQ(ChannelLayout::WaveChannelMask(Channels(layout)), layout.mask);
    EXPECT_EQ(ChannelLayout::WaveChannelMask(0), 0u);
    EXPECT_EQ(ChannelLayout::WaveChannelMask(9), 0u);
}

// Each sample says which codec channel it came from; after the reorder each WAVE position holds
// the channel of its speaker, frame after frame.
TEST(ChannelLayout, ReorderPutsEachChannelOnItsSpeaker) {
    constexpr uint32_t kFrames = 3;
    for (const Layout& layout : kLayouts) {
        const uint32_t channels = Channels(layout);
        SCOPED_TRACE(std::to_string(channels) + " channels");
        std::vector<int16_t> samples;
        for (uint32_t s = 0; s < kFrames; ++s)
            for (uint32_t c = 0; c < channels; ++c) samples.push_back(static_cast<int16_t>(100 * s + c));
        ChannelLayout::ReorderToWave(samples.data(), channels, kFrames);
        for (uint32_t s = 0; s < kFrames; ++s) {
            for (uint32_t w = 0; w < channels; ++w) {
                const int16_t value = samples[s * channels + w];
                EXPECT_EQ(value / 100, static_cast<int16_t>(s));
                EXPECT_EQ(layout.codecOrder[static_cast<size_t>(value % 100)], layout.waveOrder[w]) << "position " << w;
            }
        }
    }
    std::vector<int16_t> nine(18);
    for (size_t i = 0; i < nine.size(); ++i) nine[i] = static_cast<int16_t>(i);
    const std::vector<int16_t> before = nine;
    ChannelLayout::ReorderToWave(nine.data(), 9, 2);
    EXPECT_EQ(nine, before);  // no layout: left as it is
}

std::vector<float> Mix(const std::vector<int16_t>& samples, uint32_t channels, float volume = 1.0f) {
    std::vector<float> stereo(2 * samples.size() / channels);
    ChannelLayout::MixToStereo(samples.data(), channels, static_cast<uint32_t>(samples.size() / channels), volume,
                               stereo.data());
    return stereo;
}

// Mono and stereo keep the sink's rule: the sample times the volume, times 2^-15.
TEST(ChannelLayout, MonoIsDoubledAndStereoPassesAsItIs) {
    const std::vector<int16_t> samples{-32768, -1, 0, 1, 12345, 32767};
    for (float volume : {1.0f, 0.3f, 0.0f}) {
        const std::vector<float> mono = Mix(samples, 1, volume);
        const std::vector<float> stereo = Mix(samples, 2, volume);
        for (size_t i = 0; i < samples.size(); ++i) {
            const float expected = volume == 0.0f ? 0.0f : (static_cast<float>(samples[i]) * volume) * 0.000030517578125f;
            EXPECT_EQ(mono[2 * i], expected);
            EXPECT_EQ(mono[2 * i + 1], expected);
            EXPECT_EQ(stereo[i], expected);
        }
    }
    // More channels than any layout has: the first two.
    const std::vector<float> nine = Mix({100, 200, 300, 400, 500, 600, 700, 800, 900}, 9);
    EXPECT_EQ(nine[0], 100 * 0.000030517578125f);
    EXPECT_EQ(nine[1], 200 * 0.000030517578125f);
}

// One channel at a time: its weight on each side. Front channels go to their side at the
// common scale, centre and surrounds at -3 dB of that on theirs, a back centre at -6 dB on both,
// LFE nowhere.
TEST(ChannelLayout, DownmixWeighsEachChannelByItsPlace) {
    const double minus3dB = std::sqrt(0.5);
    for (const Layout& layout : kLayouts) {
        const uint32_t channels = Channels(layout);
        if (channels < 3) continue;
        SCOPED_TRACE(std::to_string(channels) + " channels");
        double front = 0.0;
        for (uint32_t c = 0; c < channels; ++c) {
            std::vector<int16_t> impulse(channels, 0);
            impulse[c] = 16384;
            const std::vector<float> stereo = Mix(impulse, channels);
            const std::string& name = layout.codecOrder[c];
            if (name == "L") front = stereo[0];
            const bool left = name == "L" || name == "BL" || name == "SL";
            const bool right = name == "R" || name == "BR" || name == "SR";
            const double share = name == "L" || name == "R" ? 1.0 : name == "BC" ? 0.5 : name == "LFE" ? 0.0 : minus3dB;
            EXPECT_NEAR(stereo[0], right ? 0.0 : front * share, 1e-6) << name;
            EXPECT_NEAR(stereo[1], left ? 0.0 : front * share, 1e-6) << name;
        }
    }
}

// Every channel at full scale, of either sign, fills each side without passing full scale; the
// same input gives the same bits again.
TEST(ChannelLayout, DownmixOfFullScaleOnEveryChannelDoesNotClip) {
    for (uint32_t channels = 3; channels <= ChannelLayout::kMaxChannels; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        for (int16_t level : {int16_t{32767}, int16_t{-32768}}) {
            const std::vector<int16_t> samples(channels * 4, level);
            const std::vector<float> stereo = Mix(samples, channels);
            for (float value : stereo) {
                EXPECT_LE(std::fabs(value), 1.0f);
                EXPECT_GE(std::fabs(value), 0.999f);
            }
            const std::vector<float> again = Mix(samples, channels);
            EXPECT_EQ(std::memcmp(stereo.data(), again.data(), stereo.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace
