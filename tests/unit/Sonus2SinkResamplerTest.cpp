// The pieces under the sinks' clocks: the resampler that brings a track to the engine's 48 kHz
// at exactly its length, the silent clock a waveOut sink without a device plays by, and the
// 64-bit total kept from a wrapping 32-bit counter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SilentAudioClock.h"
#include "StereoResampler.h"
#include "TestSupport.h"
#include "WrappingCounter.h"

namespace {

// Feeds `frames` of stereo silence-free audio in pieces and flushes; returns the frames out.
uint64_t ResampledLength(StereoResampler& resampler, uint32_t rate, uint64_t frames, uint32_t piece) {
    resampler.Begin(rate);
    std::vector<float> input(2 * piece, 0.25f);
    std::vector<float> output(2 * 8192);
    uint64_t produced = 0;
    for (uint64_t left = frames; left > 0;) {
        uint32_t count = static_cast<uint32_t>(left < piece ? left : piece);
        const float* data = input.data();
        while (count > 0) {
            // Both counts go in and out: they enter as the frames offered and the room for output,
            // and come back as the frames taken and written. Process may take less than it was
            // offered, so the inner loop offers the rest again.
            uint32_t consumed = count;
            uint32_t written = 8192;
            resampler.Process(data, consumed, output.data(), written);
            produced += written;
            data += 2 * consumed;
            count -= consumed;
            left -= consumed;
        }
    }
    uint32_t written = 8192;
    // Flush drains what the resampler still holds, a buffer at a time, until it returns false. It
    // overwrites written, so the room has to be set again before each call.
    while (resampler.Flush(output.data(), written)) {
        produced += written;
        written = 8192;
    }
    return produced;
}

TEST(StereoResampler, OutputIsAsLongAsTheInputAtTheEngineRate) {
    struct Case {
        uint32_t rate;
        uint64_t frames;
        uint32_t piece;
    };
    const Case cases[] = {
        {44100, 88640, 1024}, {44100, 441, 441},  {22050, 66273, 8192}, {8000, 24123, 4096},
        {32000, 96123, 1000}, {96000, 288123, 8192}, {11025, 7, 7},
    };
    StereoResampler resampler;  // one resampler, begun again for every stream
    for (const Case& c : cases) {
        // The division rounds up, so a partial last frame counts as a whole one: 7 frames at 11025
        // Hz give 30.48 and so 31, while 441 at 44100 Hz give exactly 480.
        const uint64_t expected = (c.frames * 48000 + c.rate - 1) / c.rate;
        EXPECT_EQ(ResampledLength(resampler, c.rate, c.frames, c.piece), expected) << c.rate << " Hz, " << c.frames;
        EXPECT_TRUE(resampler.IsConverting());
    }
}

TEST(StereoResampler, AudioAtTheEngineRateOrWithoutARatePassesUnchanged) {
    StereoResampler resampler;
    resampler.Begin(44100);
    EXPECT_TRUE(resampler.IsConverting());
    resampler.Begin(48000);
    EXPECT_FALSE(resampler.IsConverting());
    resampler.Begin(0);
    EXPECT_FALSE(resampler.IsConverting());
}

TEST(StereoResampler, BeginForgetsTheStreamBefore) {
    StereoResampler resampler;
    resampler.Begin(44100);
    // This stream is deliberately left without a Flush, so that Begin alone has to clear whatever
    // the resampler kept of it.
    std::vector<float> loud(2 * 4410, 0.9f);
    std::vector<float> output(2 * 8192);
    uint32_t consumed = 4410;
    uint32_t written = 8192;
    resampler.Process(loud.data(), consumed, output.data(), written);
    resampler.Begin(44100);
    std::vector<float> silence(2 * 4410, 0.0f);
    consumed = 4410;
    written = 8192;
    resampler.Process(silence.data(), consumed, output.data(), written);
    // Without any output the loop below would pass without having checked a value.
    ASSERT_GT(written, 0u);
    for (uint32_t i = 0; i < 2 * written; ++i) ASSERT_EQ(output[i], 0.0f) << "nothing of the old stream rings on";
}

TEST(SilentAudioClock, HearsQueuedSamplesAtTheRateAndWaitsWhenDry) {
    TestSupport::ManualClock clock;
    SilentAudioClock silent;
    // At 1000 Hz one sample lasts 1 ms, so the counts below can be read as milliseconds.
    silent.Open(1000, false);
    EXPECT_EQ(silent.GetHeard(), 0u);
    silent.Queue(100);  // 100 ms
    clock.AdvanceMs(40);
    EXPECT_EQ(silent.GetHeard(), 40u);
    clock.AdvanceMs(500);
    EXPECT_EQ(silent.GetHeard(), 100u) << "no more than was queued";
    // The clock stands at 540 ms here, 440 ms after the queue ran dry. That gap must not be
    // charged to the new samples, or all 50 would count as heard at once.
    silent.Queue(50);  // after running dry: heard from now
    EXPECT_EQ(silent.GetHeard(), 100u);
    clock.AdvanceMs(10);
    EXPECT_EQ(silent.GetHeard(), 110u);
    silent.Pause();
    clock.AdvanceMs(100);
    EXPECT_EQ(silent.GetHeard(), 110u);
    silent.Resume();
    clock.AdvanceMs(100);
    // 40 samples were left at the pause, so 100 ms after Resume the count stops at 110 + 40.
    EXPECT_EQ(silent.GetHeard(), 150u);
}

TEST(SilentAudioClock, OpenedPausedHearsNothingAndWithoutARateAllAtOnce) {
    TestSupport::ManualClock clock;
    SilentAudioClock silent;
    silent.Open(44100, true);
    silent.Queue(4410);
    clock.AdvanceMs(1000);
    EXPECT_EQ(silent.GetHeard(), 0u);
    silent.Resume();
    clock.AdvanceMs(50);
    // The second spent paused does not count: 50 ms at 44.1 samples per ms are 2205.
    EXPECT_EQ(silent.GetHeard(), 2205u);
    // Opening again also starts the count over, as the 1000 below does not include the 2205 heard
    // before.
    silent.Open(0, false);
    silent.Queue(1000);
    EXPECT_EQ(silent.GetHeard(), 1000u);
}

TEST(WrappingCounter, KeepsCountingAcrossWraps) {
    WrappingCounter counter;
    counter.Reset(0xFFFFFF00u);
    EXPECT_EQ(counter.Update(0xFFFFFF00u), 0u);
    // The step is the difference modulo 2^32: from 0xFFFFFF00 up to zero is 256, and on to 0x100
    // another 256.
    EXPECT_EQ(counter.Update(0x100u), 512u);
    uint64_t total = 512;
    uint32_t reading = 0x100u;
    // A 32-bit reading cannot show a whole turn made between two updates, so the counter is read
    // every quarter turn. Twelve quarters bring the reading back to 0x100 while the total grows by
    // three times 2^32.
    for (int step = 0; step < 12; ++step) {  // three whole turns
        reading += 0x40000000u;
        total += 0x40000000u;
        EXPECT_EQ(counter.Update(reading), total) << step;
    }
    EXPECT_EQ(counter.GetTotal(), 512u + 3 * (uint64_t{1} << 32));
}

}  // namespace
