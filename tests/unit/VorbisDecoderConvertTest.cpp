#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ConvertToInt16.h"
#include "PcmGatherer.h"

namespace {

// The conversion as a plain formula, valid wherever truncating the float to an int is defined.
int16_t TruncateThenClamp(float sample) {
    const float scaled = sample * 32767.0f + 0.5f;
    const auto truncated = static_cast<int64_t>(scaled);
    if (truncated > 32767) return 32767;
    if (truncated < -32768) return -32768;
    return static_cast<int16_t>(truncated);
}

struct ConversionCase {
    float sample;
    int16_t expected;
};

TEST(VorbisConvertToInt16, RoundsPositiveToNearestNegativeTowardZeroAndClamps) {
    const float inf = std::numeric_limits<float>::infinity();
    const ConversionCase cases[] = {
        {1.0f, 32767},     {-1.0f, -32766},   {2.0f, 32767},     {-2.0f, -32768},
        {0.00002f, 1},     {-0.00002f, 0},    {0.0f, 0},         {-0.0f, 0},
        {0.5f, 16384},     {-0.5f, -16383},   {1.00002f, 32767}, {-1.0000306f, -32767},
        {-1.0000611f, -32768},
        // A corrupt stream can give values no integer holds, or NaN.
        {1e30f, 32767},    {-1e30f, -32768},  {inf, 32767},      {-inf, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const ConversionCase& c : cases)
        EXPECT_EQ(ConvertSampleToInt16(c.sample), c.expected) << "sample " << c.sample;
}

float FromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Floats of either sign up to 1.1 in steps of a few ulps, and every float near the clamp edges,
// give what the plain formula gives.
TEST(VorbisConvertToInt16, AgreesWithTruncateThenClampThroughoutTheRange) {
    auto check = [](float sample) {
        ASSERT_EQ(ConvertSampleToInt16(sample), TruncateThenClamp(sample)) << "sample " << sample;
    };
    uint32_t limit;
    const float top = 1.1f;
    std::memcpy(&limit, &top, sizeof(limit));
    for (uint32_t bits = 0; bits < limit; bits += 97) {
        check(FromBits(bits));
        check(FromBits(bits | 0x80000000u));
    }
    for (float edge : {1.0f, -1.0f, 32767.5f / 32767.0f, -32768.5f / 32767.0f}) {
        float sample = edge;
        for (int i = 0; i < 20000; ++i) sample = std::nextafter(sample, -3.0f);
        for (int i = 0; i < 40000; ++i, sample = std::nextafter(sample, 3.0f)) check(sample);
    }
}

// The interleaved conversion (eight at a time where it can) gives what the one-sample rule
// gives, for every kind of value and at every place of a run that is not a multiple of eight.
TEST(VorbisConvertToInt16, InterleavedRunsFollowTheOneSampleRule) {
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 1e30f, -1e30f,
                                 std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
                                 32767.5f / 32767.0f, -32768.5f / 32767.0f};
    for (int i = 0; i < 4000; ++i) values.push_back(std::sin(static_cast<float>(i) * 0.37f) * 1.3f);
    for (size_t length : {values.size(), values.size() - 3, size_t{7}, size_t{1}}) {
        std::vector<int16_t> out(length + 1, 12345);
        ConvertInterleavedToInt16(values.data(), out.data(), length);
        for (size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], ConvertSampleToInt16(values[i])) << "value " << values[i];
        EXPECT_EQ(out[length], 12345);
    }
}

// The synthesis's channel arrays, gathered in two runs and converted: the second run lands behind
// the first, and the frame keeps the first run's time.
TEST(VorbisConvertToInt16, GatheredChannelArraysInterleaveSampleBySample) {
    constexpr uint32_t kChannels = 3;
    constexpr uint32_t kSamples = 5;
    constexpr uint32_t kFirstRun = 2;
    std::vector<float> planes[kChannels];
    const float* pcm[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c) {
        for (uint32_t s = 0; s < kSamples; ++s) planes[c].push_back(static_cast<float>(c * 100 + s) / 32767.0f);
        pcm[c] = planes[c].data();
    }
    PcmGatherer gathered("VorbisConvertTest/gathered");
    ASSERT_TRUE(gathered.Reserve(kChannels, kSamples));
    gathered.AddPlanes(pcm, kFirstRun, 1000);
    const float* rest[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c) rest[c] = pcm[c] + kFirstRun;
    gathered.AddPlanes(rest, kSamples - kFirstRun, 2000);
    EXPECT_EQ(gathered.GetCount(), kSamples);
    EXPECT_EQ(gathered.GetRoom(), 0u);
    EXPECT_EQ(gathered.GetFirstTime(), 1000u);
    std::vector<int16_t> out(kChannels * kSamples + 1, 12345);  // one guard value past the end
    ConvertInterleavedToInt16(gathered.GetSamples(), out.data(), uint64_t{kChannels} * kSamples);
    for (uint32_t s = 0; s < kSamples; ++s)
        for (uint32_t c = 0; c < kChannels; ++c)
            EXPECT_EQ(out[s * kChannels + c], static_cast<int16_t>(c * 100 + s)) << "channel " << c << " sample " << s;
    EXPECT_EQ(out.back(), 12345);
}

TEST(VorbisConvertToInt16, StereoPutsChannelOneAtOddPositions) {
    const float left[] = {0.25f, -0.25f, 1.0f};
    const float right[] = {-1.0f, 0.5f, 0.00002f};
    const float* pcm[] = {left, right};
    PcmGatherer gathered("VorbisConvertTest/gathered");
    ASSERT_TRUE(gathered.Reserve(2, 3));
    gathered.AddPlanes(pcm, 3, 0);
    int16_t out[6] = {};
    ConvertInterleavedToInt16(gathered.GetSamples(), out, 6);
    const int16_t expected[] = {8192, -32766, -8191, 16384, 32767, 1};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof(out)));
}

}  // namespace
