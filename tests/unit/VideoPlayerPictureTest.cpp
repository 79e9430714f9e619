// The player on the real pipeline, on the manual clock: seeks land on the picture at the target,
// and every picture is written whole. The texture writes slowly, in two halves with a pause
// between them, so that a picture taken away in the middle of a write would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include "PlayerState.h"
#include "RootRefLockWR.h"
#include "TestSupport.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireMemory.h"
#include "VireTime.h"
#include "VireRuntimeObjects.h"

namespace {

const Ve::IID kIID_ILumTextureRes("ILumTextureRes");

class SlowTexture : public ILumTextureRes {
public:
    static ClassInfo& ClassDescription() {
        static const Ve::InterfaceEntry interfaces[] = {{&kIID_IRoot, 0}, {&kIID_ILumTextureRes, 0}, {nullptr, 0}};
        static ClassInfo info{Ve::Clsid("tests", "SlowTexture"), kIID_ILumTextureRes, "", interfaces, nullptr,
                              nullptr, {0, 0, 0}, nullptr, 0, {}};
        return info;
    }

    int32_t GetWidth() override { return m_width; }
    int32_t GetHeight() override { return m_height; }
    int32_t GetFormat() override { return LumTextureFormatBgra8; }
    bool IsValid() override { return true; }
    void GetAverageColour(float* rgba) override { std::memcpy(rgba, m_colour, sizeof m_colour); }
    void WriteRegion(int32_t, int32_t, int32_t width, int32_t height, const void* pixels, int32_t pitch) override {
        const size_t half = static_cast<size_t>(pitch) * static_cast<size_t>(height / 2);
        const size_t total = static_cast<size_t>(pitch) * static_cast<size_t>(height);
        m_pixels.resize(total);
        std::memcpy(&m_pixels[0], pixels, half);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::memcpy(&m_pixels[half], static_cast<const char*>(pixels) + half, total - half);
        ++writes;
        m_width = width;
    }
    void SetAverageColour(float r, float g, float b, float a) override {
        m_colour[0] = r;
        m_colour[1] = g;
        m_colour[2] = b;
        m_colour[3] = a;
    }

    void SetSize(int32_t width, int32_t height) {
        m_width = width;
        m_height = height;
    }
    // A digest of the picture and its colour, to compare whole writes without keeping them.
    size_t Contents() const {
        return std::hash<std::string>{}(m_pixels + std::string(reinterpret_cast<const char*>(m_colour), sizeof m_colour));
    }

    int writes = 0;

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    std::string m_pixels;
    float m_colour[4] = {};
};

using Texture = RootRefLockWR<SlowTexture>;
using Player = RootRefLockWR<VideoPlayer>;

class VideoPlayerPictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        stream = VireRuntime::OpenFileStream(TestSupport::MediaPath("vp8_vorbis.webm").c_str(), nullptr);
        ASSERT_NE(stream, nullptr);
        texture = Texture::New();
        texture->SetSize(320, 240);
        player = Player::New();
        ASSERT_TRUE(player->Initialize(stream, nullptr, 0, false).Succeeded());
        player->SetBgraTexture(texture);
    }
    void TearDown() override {
        player->Release();
        EXPECT_TRUE(TestSupport::WaitUntil([] {
            VireRuntime::Tick();
            return VideoPlayerDeleter::PendingCount() == 0;
        }));  // the reaper needs ticks, not media time
        texture->Release();
        stream->Release();
    }

    // One host tick, after which the clock moves on by `advanceMs` and the workers get a moment.
    // On the manual clock a decoder that falls behind makes the player buffer (its clock stands)
    // rather than drop pictures as late, however slow the machine.
    void HostTick(uint64_t advanceMs = 10) {
        VireRuntime::Tick();
        clock.AdvanceMs(advanceMs);
        NoxThreadSleep(1);
    }

    // Ticks until the player has written a picture it had not written before, or is done.
    bool TickToNextWrite() {
        const int before = texture->writes;
        for (int tick = 0; tick < kGuardTicks; ++tick) {
            HostTick();
            if (texture->writes != before || player->GetState() == static_cast<int32_t>(State::DONE)) return true;
        }
        return false;
    }

    static constexpr int kGuardTicks = 20000;  // a guard against a hang only
    TestSupport::MemoryBalance balance;
    TestSupport::ManualClock clock;
    IVireStream* stream = nullptr;
    Texture* texture = nullptr;
    Player* player = nullptr;
};

// Seeks during settled playback, while both decoder stages hold pictures from before the seek
// and the reader is a packet ahead: every picture written must be a whole picture of the file,
// the first one after a seek the one at the target, and playback goes on in order from it.
TEST_F(VideoPlayerPictureTest, SeeksLandOnThePictureAtTheTargetAndPicturesAreWrittenWhole) {
    // The file's pictures in order, as a run without seeks writes them: 25 per second from 3 ms.
    std::vector<size_t> pictures;
    while (player->GetState() != static_cast<int32_t>(State::DONE)) {
        ASSERT_TRUE(TickToNextWrite());
        if (pictures.empty() || pictures.back() != texture->Contents()) pictures.push_back(texture->Contents());
    }
    ASSERT_EQ(pictures.size(), 50u);  // every picture of the file, the last one included
    const auto indexOf = [&](size_t contents) {
        return static_cast<size_t>(std::find(pictures.begin(), pictures.end(), contents) - pictures.begin());
    };

    ASSERT_TRUE(player->Initialize(stream, nullptr, 0, false).Succeeded());
    ASSERT_TRUE(TickToNextWrite());
    uint64_t targetMs = 0;
    for (int seek = 0; seek < 20; ++seek) {
        SCOPED_TRACE(::testing::Message() << "seek to " << ((targetMs + 737) % 1700) << " ms");
        // Settled playback (the decoder runs ahead) that stays well short of the end.
        for (int tick = 0; tick < 50; ++tick) HostTick(2);
        targetMs = (targetMs + 737) % 1700;  // spread over the file, never in order, never near its end
        player->Seek(targetMs * 1000000);
        // The first picture at or after the target: pictures lie at 3 + 40 k ms.
        const size_t expected = targetMs <= 3 ? 0 : static_cast<size_t>((targetMs - 3 + 39) / 40);
        ASSERT_TRUE(TickToNextWrite());
        ASSERT_EQ(indexOf(texture->Contents()), expected);
        ASSERT_TRUE(TickToNextWrite());
        EXPECT_EQ(indexOf(texture->Contents()), expected + 1);
    }
    EXPECT_TRUE(player->GetLastError().Succeeded());
}

}  // namespace
