/*
 * Turns interleaved 16-bit codec audio into what two kinds of output take: samples permuted in
 * place to WAVE order with a matching speaker mask, or stereo float. Tables indexed by channel
 * count drive both paths. The downmix weights are scaled at compile time, so the functions share
 * no changing state and need no setup call.
 */
#include "ChannelLayout.h"

#include "VireWaveOut.h"

namespace ChannelLayout {

namespace {

constexpr float kSampleScale = 0.000030517578125f;  // 2^-15

// Per channel count: the speaker mask, and for each WAVE position the codec channel that goes
// there.
struct WaveLayout {
    uint32_t mask;
    uint8_t codecChannel[kMaxChannels];
};

constexpr DWORD kFront = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
constexpr DWORD kBack = SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
constexpr DWORD kSide = SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;

// The row index is the channel count. With 6 channels, WAVE position 3 (LFE) takes codec channel
// 5, and positions 4 and 5 (back) take 3 and 4. Each order must follow the mask's bits from lowest
// to highest, or sound reaches the wrong speaker.
constexpr WaveLayout kWaveLayouts[kMaxChannels + 1] = {
    {0, {}},
    {SPEAKER_FRONT_CENTER, {0}},
    {kFront, {0, 1}},
    {kFront | SPEAKER_FRONT_CENTER, {0, 2, 1}},
    {kFront | kBack, {0, 1, 2, 3}},
    {kFront | SPEAKER_FRONT_CENTER | kBack, {0, 2, 1, 3, 4}},
    {kFront | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | kBack, {0, 2, 1, 5, 3, 4}},
    {kFront | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_CENTER | kSide, {0, 2, 1, 6, 5, 3, 4}},
    {kFront | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | kBack | kSide, {0, 2, 1, 7, 5, 6, 3, 4}},
};

// Downmix weights per channel in codec order, before scaling: front 1, centre and surrounds
// -3 dB, a back centre -3 dB more on each side, LFE 0.
constexpr double kMinus3dB = 0.70710678118654752;
constexpr double kMinus6dB = 0.5;

struct Downmix {
    double left[kMaxChannels];
    double right[kMaxChannels];
};

// Rows 0 to 2 stay empty because MixToStereo sends only 3 to 8 channels to MixDown.
constexpr Downmix kDownmixWeights[kMaxChannels + 1] = {
    {}, {}, {},
    {{1, kMinus3dB, 0}, {0, kMinus3dB, 1}},
    {{1, 0, kMinus3dB, 0}, {0, 1, 0, kMinus3dB}},
    {{1, kMinus3dB, 0, kMinus3dB, 0}, {0, kMinus3dB, 1, 0, kMinus3dB}},
    {{1, kMinus3dB, 0, kMinus3dB, 0, 0}, {0, kMinus3dB, 1, 0, kMinus3dB, 0}},
    {{1, kMinus3dB, 0, kMinus3dB, 0, kMinus6dB, 0}, {0, kMinus3dB, 1, 0, kMinus3dB, kMinus6dB, 0}},
    {{1, kMinus3dB, 0, kMinus3dB, 0, kMinus3dB, 0, 0}, {0, kMinus3dB, 1, 0, kMinus3dB, 0, kMinus3dB, 0}},
};

// The weights as float, divided by the larger of the two sides' sums, so that every channel at
// full scale gives at most full scale. A margin of 10^-6 keeps the float sums (eight roundings of
// at most 6 × 10^-8 each) below 1 as well.
struct ScaledDownmix {
    float left[kMaxChannels];
    float right[kMaxChannels];
};

constexpr double kHeadroom = 1.0 - 1e-6;

// For 6 channels each side sums to 1 + 0.7071 + 0.7071 = 2.4142, so the front weight becomes about
// 0.4142 and the centre's 0.2929. Dividing both sides by the same sum keeps the balance between
// left and right.
constexpr ScaledDownmix Scale(const Downmix& weights) {
    double leftSum = 0.0;
    double rightSum = 0.0;
    for (uint32_t c = 0; c < kMaxChannels; ++c) {
        leftSum += weights.left[c];
        rightSum += weights.right[c];
    }
    const double sum = leftSum > rightSum ? leftSum : rightSum;
    ScaledDownmix scaled{};
    // The test of sum skips the empty rows, which would otherwise divide by zero.
    for (uint32_t c = 0; c < kMaxChannels && sum > 0.0; ++c) {
        scaled.left[c] = static_cast<float>(weights.left[c] / sum * kHeadroom);
        scaled.right[c] = static_cast<float>(weights.right[c] / sum * kHeadroom);
    }
    return scaled;
}

constexpr ScaledDownmix kDownmix[kMaxChannels + 1] = {
    Scale(kDownmixWeights[0]), Scale(kDownmixWeights[1]), Scale(kDownmixWeights[2]),
    Scale(kDownmixWeights[3]), Scale(kDownmixWeights[4]), Scale(kDownmixWeights[5]),
    Scale(kDownmixWeights[6]), Scale(kDownmixWeights[7]), Scale(kDownmixWeights[8]),
};

// At volume 0 this returns +0, where a negative value times 0 would give -0. At volume 1, -32768
// becomes -1.0.
float Scaled(float value, float volume) { return volume == 0.0f ? 0.0f : (value * volume) * kSampleScale; }

void MixDown(const int16_t* samples, uint32_t channels, uint32_t frames, float volume, float* stereo) {
    const ScaledDownmix& weights = kDownmix[channels];
    for (uint32_t s = 0; s < frames; ++s) {
        const int16_t* frame = samples + uint64_t{s} * channels;
        float left = 0.0f;
        float right = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            const auto value = static_cast<float>(frame[c]);
            left += value * weights.left[c];
            right += value * weights.right[c];
        }
        stereo[2 * s] = Scaled(left, volume);
        stereo[2 * s + 1] = Scaled(right, volume);
    }
}

}  // namespace

uint32_t WaveChannelMask(uint32_t channels) { return channels <= kMaxChannels ? kWaveLayouts[channels].mask : 0; }

void ReorderToWave(int16_t* samples, uint32_t channels, uint32_t frames) {
    // Mono and stereo are already in WAVE order.
    if (channels < 3 || channels > kMaxChannels) return;
    const uint8_t* order = kWaveLayouts[channels].codecChannel;
    // The frame is copied first, since permuting it directly would overwrite samples still to be
    // read: C and FR, for example, swap places.
    int16_t codecOrder[kMaxChannels];
    for (uint32_t s = 0; s < frames; ++s) {
        int16_t* frame = samples + uint64_t{s} * channels;
        for (uint32_t c = 0; c < channels; ++c) codecOrder[c] = frame[c];
        for (uint32_t c = 0; c < channels; ++c) frame[c] = codecOrder[order[c]];
    }
}

void MixToStereo(const int16_t* samples, uint32_t channels, uint32_t frames, float volume, float* stereo) {
    if (channels >= 3 && channels <= kMaxChannels) {
        MixDown(samples, channels, frames, volume, stereo);
        return;
    }
    for (uint32_t s = 0; s < frames; ++s) {
        const int16_t* frame = samples + uint64_t{s} * channels;
        stereo[2 * s] = Scaled(static_cast<float>(frame[0]), volume);
        // Mono reads sample 0 again, as index 1 would be the next frame's sample, or past the end
        // on the last frame.
        stereo[2 * s + 1] = Scaled(static_cast<float>(frame[channels == 1 ? 0 : 1]), volume);
    }
}

}  // namespace ChannelLayout
