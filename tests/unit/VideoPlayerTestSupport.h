// Shared by the VideoPlayer tests: a script engine whose callables are C++ functions, an audio
// sink host object over the controller tests' fake sink, and a fixture that owns one player over
// the fake components on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "ControllerFakes.h"
#include "IAudioSinkExposed.h"
#include "PlayerState.h"
#include "RootRefLockWR.h"
#include "TestSupport.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireRuntimeObjects.h"
#include "VireScriptCallback.h"

namespace VideoPlayerTests {

using ControllerFakes::TheWorld;

// A script callable: records every call; its body may act on the player and says whether the
// call "raised".
struct ScriptFunction {
    struct Call {
        IRoot* subject;
        std::vector<int64_t> values;
    };
    std::function<bool(VideoPlayer& player, const std::vector<int64_t>& values)> body;
    std::vector<Call> calls;
    int32_t references = 0;

    size_t Count() const { return calls.size(); }
};

// Installs itself as the script engine for one scope.
class FakeScriptEngine {
public:
    FakeScriptEngine() : m_previous(VireGetScriptEngine()) { VireSetScriptEngine(&kEngine); }
    ~FakeScriptEngine() { VireSetScriptEngine(m_previous); }
    FakeScriptEngine(const FakeScriptEngine&) = delete;
    FakeScriptEngine& operator=(const FakeScriptEngine&) = delete;

private:
    static void Retain(void* callable) { ++static_cast<ScriptFunction*>(callable)->references; }
    static void Release(void* callable) { --static_cast<ScriptFunction*>(callable)->references; }
    static VireScriptCallbackStatus::Value Invoke(void* callable, IRoot* subject, const int64_t* values,
                                                  int32_t count) {
        auto& function = *static_cast<ScriptFunction*>(callable);
        std::vector<int64_t> arguments(values, values + count);
        function.calls.push_back(ScriptFunction::Call{subject, arguments});
        auto* player = dynamic_cast<VideoPlayer*>(subject);
        if (function.body && player != nullptr && !function.body(*player, arguments))
            return VireScriptCallbackStatus::CallFailed;
        return VireScriptCallbackStatus::Called;
    }

    static constexpr VireScriptEngine kEngine{&Retain, &Release, &Invoke};
    const VireScriptEngine* m_previous;
};

// The controller tests' sink as a script-visible sink host object.
class ExposedFakeSink : public IAudioSinkExposed, public ControllerFakes::FakeSink {
public:
    static ClassInfo& ClassDescription() {
        static const Ve::InterfaceEntry interfaces[] = {
            {&kIID_IRoot, 0}, {&kIID_IAudioSinkExposed, 0}, {nullptr, 0}};
        static ClassInfo info{Ve::Clsid("tests", "ExposedFakeSink"), kIID_IAudioSinkExposed, "", interfaces,
                              nullptr, nullptr, {0, 0, 0}, nullptr, 0, {}};
        return info;
    }
};

using Player = RootRefLockWR<VideoPlayer>;
using Sink = RootRefLockWR<ExposedFakeSink>;

// Bytes for the stream; the fake parser never reads them.
inline const char kStreamBytes[] = "stream bytes the fake parser never reads";

class PlayerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        player = Player::New();
        ASSERT_NE(player, nullptr);
        stream = VireRuntime::CreateMemoryStream(kStreamBytes, sizeof kStreamBytes);
        ASSERT_NE(stream, nullptr);
    }

    void TearDown() override {
        DropPlayer();
        if (sink != nullptr) sink->Release();
        if (stream != nullptr) stream->Release();
    }

    // Releases the test's reference and reaps the teardown on later ticks.
    void DropPlayer() {
        if (player != nullptr) player->Release();
        player = nullptr;
        ReapAll();
    }

    static void ReapAll() {
        EXPECT_TRUE(TestSupport::WaitUntil([] {
            VireRuntime::Tick();
            return VideoPlayerDeleter::PendingCount() == 0;
        }));
    }

    void Initialize(bool withSink = false) {
        if (withSink && sink == nullptr) sink = Sink::New();
        ExposedCallResult result = player->Initialize(stream, withSink ? sink : nullptr, 0, false);
        ASSERT_TRUE(result.Succeeded()) << result.message;
    }

    // One host tick: every listener, the player's OnTick among them.
    static void Tick() { VireRuntime::Tick(); }

    // The player as its callbacks see it.
    IRoot* PlayerRoot() const { return static_cast<VideoPlayer*>(player); }

    ControllerFakes::FakeParser& Parser() { return *TheWorld().parser; }
    ControllerFakes::FakeVideoDecoder& VideoDecoder() { return *TheWorld().videoDecoder; }

    // A width x height picture of one shade at `timestamp`.
    void PushPicture(uint64_t timestamp, uint8_t shade, uint32_t width = 4, uint32_t height = 2) {
        VideoFrame* picture = VideoFrame::Allocate(width, height);
        ASSERT_NE(picture, nullptr);
        picture->timestamp = timestamp;
        std::memset(picture->pixels, shade, static_cast<size_t>(picture->PixelBytes()));
        const float level = static_cast<float>(shade) / 255.0f;
        for (float& channel : picture->averageColour) channel = level;
        VideoDecoder().PushFrame(picture);
    }

    // Video only, pictures 40 ms apart with shades 10, 20, ..., until playback starts.
    void StartPlaying(uint32_t width = 4, uint32_t height = 2) {
        PrepareToPlay(width, height);
        Tick();
        ASSERT_EQ(player->GetState(), static_cast<int32_t>(State::PLAYING));
    }

    // Everything up to the tick that starts playback.
    void PrepareToPlay(uint32_t width = 4, uint32_t height = 2) {
        Initialize();
        Parser().metadataReady = true;
        Tick();
        ASSERT_EQ(player->GetState(), static_cast<int32_t>(State::INITIAL_BUFFERING));
        for (uint8_t i = 0; i < ControllerFakes::FakeVideoDecoder::kOutputLimit; ++i)
            PushPicture(i * ControllerFakes::kPictureInterval, static_cast<uint8_t>(10 * (i + 1)), width, height);
        ControllerFakes::FillPacketQueue(Parser().VideoPackets(), ControllerFakes::FakeParser::kVideoPacketsWithoutAudio);
    }

    TestSupport::MemoryBalance balance;
    TestSupport::ManualClock clock;
    ControllerFakes::FakeComponents fakes;
    FakeScriptEngine engine;
    ScriptFunction onStateChange;
    ScriptFunction onError;
    ScriptFunction onCreateTextures;
    Player* player = nullptr;
    Sink* sink = nullptr;
    IVireStream* stream = nullptr;
};

}  // namespace VideoPlayerTests
