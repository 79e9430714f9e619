// The runtime's host audio engine: channels of interleaved stereo floats played at 48,000 frames
// per second on the runtime clock, a room query, a position counter in floats that wraps at
// 2^32, the end-of-stream call and a capture of what was played.
#include <gtest/gtest.h>

#include <vector>

#include "Sonus2Engine.h"
#include "TestSupport.h"
#include "VireDeviceControl.h"

namespace {

// Both hooks reset the engine because its channels live behind the VireRuntime functions and not
// in the fixture, so a capacity or counter set by one test would otherwise reach the next.
class Sonus2EngineTest : public ::testing::Test {
protected:
    void SetUp() override { VireRuntime::Sonus2Reset(); }
    void TearDown() override { VireRuntime::Sonus2Reset(); }

    // Consecutive values make each float distinct, so comparing a capture with its source shows a
    // lost, repeated or swapped value.
    static std::vector<float> Counting(uint32_t floats, float first) {
        std::vector<float> values(floats);
        for (uint32_t i = 0; i < floats; ++i) values[i] = first + static_cast<float>(i);
        return values;
    }

    TestSupport::ManualClock m_clock;
    Sonus2AudioFunction m_audio = VireRuntime::Sonus2GetAudioFunction();
    Sonus2PositionFunction m_position = VireRuntime::Sonus2GetPositionFunction();
};

TEST_F(Sonus2EngineTest, PlaysStereoFloatsAt48kHzOnTheClock) {
    std::vector<float> data = Counting(9600, 0.0f);  // 4800 frames = 100 ms
    EXPECT_EQ(m_audio(nullptr, 0, 3), VireRuntime::kSonus2DefaultCapacity);
    EXPECT_EQ(m_audio(data.data(), 9600, 3), 9600u);
    EXPECT_EQ(m_audio(nullptr, 0, 3), VireRuntime::kSonus2DefaultCapacity - 9600);
    EXPECT_EQ(m_position(3), 0u);
    m_clock.AdvanceMs(25);
    // 25 ms at 48 frames per ms are 1200 frames, and the counter counts both floats of each frame.
    EXPECT_EQ(m_position(3), 2400u);  // 1200 frames
    m_clock.AdvanceMs(1000);
    EXPECT_EQ(m_position(3), 9600u) << "a channel that ran dry stops counting";
    EXPECT_EQ(VireRuntime::Sonus2Held(3), 0u);
    EXPECT_EQ(VireRuntime::Sonus2Captured(3), data);
    EXPECT_EQ(m_position(4), 0u) << "channels are separate";
}

TEST_F(Sonus2EngineTest, TakesOnlyWhatFitsAndRestartsWhenFedAfterRunningDry) {
    VireRuntime::Sonus2SetCapacity(0, 1000);
    std::vector<float> data = Counting(1500, 1.0f);
    EXPECT_EQ(m_audio(data.data(), 1500, 0), 1000u);
    EXPECT_EQ(m_audio(nullptr, 0, 0), 0u);
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_position(0), 1000u);
    // The first 1000 floats lasted about 10.4 ms of the 100, and the dry time after them must not
    // count against new data: 120 frames add 240 floats to 1000.
    EXPECT_EQ(m_audio(data.data() + 1000, 500, 0), 500u);
    m_clock.AdvanceNs(2500000);  // 120 frames
    EXPECT_EQ(m_position(0), 1240u);
}

TEST_F(Sonus2EngineTest, EndOfStreamDropsWhatWasNotPlayed) {
    std::vector<float> data = Counting(9600, 0.0f);
    m_audio(data.data(), 9600, 1);
    m_clock.AdvanceMs(10);  // 480 frames
    EXPECT_EQ(m_audio(nullptr, kSonus2EndOfStream, 1), 0u);
    EXPECT_EQ(VireRuntime::Sonus2Held(1), 0u);
    m_clock.AdvanceMs(100);
    // 480 frames are 960 floats, and the other 8640 were dropped, so 100 ms more move neither the
    // counter nor the capture.
    EXPECT_EQ(m_position(1), 960u);
    EXPECT_EQ(VireRuntime::Sonus2Captured(1).size(), 960u);
}

TEST_F(Sonus2EngineTest, PositionCounterWrapsAt32Bits) {
    // This is 256 below 2^32, so 512 floats carry the counter past zero to 256, which is 0x100.
    VireRuntime::Sonus2SetPosition(2, 0xFFFFFF00u);
    std::vector<float> data = Counting(512, 0.0f);
    m_audio(data.data(), 512, 2);
    m_clock.AdvanceMs(100);
    EXPECT_EQ(m_position(2), 0x100u);
}

}  // namespace
