// The player's tick against the fake components: state reports, the error latch and its texts,
// the properties with and without a controller, Initialize again, and a player dropped from
// inside its own callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TimerResolution.h"
#include "VideoPlayerTestSupport.h"

namespace {

using namespace VideoPlayerTests;

// GetState hands out the state as a plain int32_t, so the enumerators are cast once here and
// compared without casts below.
constexpr int32_t kParsing = static_cast<int32_t>(State::PARSING_METADATA);
constexpr int32_t kBuffering = static_cast<int32_t>(State::INITIAL_BUFFERING);
constexpr int32_t kPlaying = static_cast<int32_t>(State::PLAYING);
constexpr int32_t kDone = static_cast<int32_t>(State::DONE);

// A recorded call keeps the subject pointer and no state, so each entry is the state the player
// has now, not the one it had at that call. Use WatchStates for the history. The subjects must
// still be alive.
std::vector<int32_t> StatesSeen(const ScriptFunction& function) {
    std::vector<int32_t> states;
    for (const ScriptFunction::Call& call : function.calls)
        states.push_back(dynamic_cast<VideoPlayer*>(call.subject)->GetState());
    return states;
}

class VideoPlayerTest : public PlayerFixture {
protected:
    // Records the state the player has at each on_state_change call.
    void WatchStates() {
        // Emptied first, so the list holds only what is reported from this call on.
        m_states.clear();
        // Runs inside the player's tick; returning true tells the fake engine that the call did
        // not raise.
        onStateChange.body = [this](VideoPlayer& p, const std::vector<int64_t>&) {
            m_states.push_back(p.GetState());
            return true;
        };
        player->m_onStateChange.Set(&onStateChange);
    }

    std::vector<int32_t> m_states;
};

// The fixture creates the player but does not initialise it. The first check calls the player's
// own Tick for its result; the fixture's Tick() runs the host pump and returns nothing.
TEST_F(VideoPlayerTest, WithoutControllerEverythingAnswersAsUninitialized) {
    EXPECT_STREQ(player->Tick().message, "video player is not initialized");
    EXPECT_EQ(player->GetState(), 0);
    EXPECT_FALSE(player->IsPaused());
    EXPECT_EQ(player->GetMediaTime(), 0u);
    EXPECT_EQ(player->GetDuration(), 0u);
    EXPECT_EQ(player->GetDownloadedMediaTime(), 0u);
    player->Pause();
    player->Resume();
    player->Seek(5);
    EXPECT_FALSE(player->IsPaused());
    VideoInfo info;
    EXPECT_STREQ(player->GetVideoInfo(info).message, "video not initialized");
    EXPECT_EQ(info.count, 0u);
    // The message that Tick returned above is not latched: a player that was never initialised has
    // no last error.
    EXPECT_TRUE(player->GetLastError().Succeeded());
}

TEST_F(VideoPlayerTest, ControllerOrParserAllocationFailureLeavesAPlayerWithoutController) {
    for (const char* tag : {"VideoPlayer.m_video", "FakeParser"}) {
        SCOPED_TRACE(tag);
        // The failure is armed for Initialize alone and taken back before the checks, so that
        // later allocations and the next round are not hit by it.
        VireRuntime::FailAllocations(tag, 1);
        EXPECT_TRUE(player->Initialize(stream, nullptr, 0, false).Succeeded());  // not reported
        VireRuntime::FailAllocations(tag, 0);
        EXPECT_EQ(player->GetDuration(), 0u);
        EXPECT_EQ(player->GetDownloadedMediaTime(), 0u);
        VideoInfo info;
        EXPECT_STREQ(player->GetVideoInfo(info).message, "video not initialized");
        player->Pause();
        player->Seek(1);
        // A host tick on a player without a controller must not latch an error either.
        Tick();
        EXPECT_TRUE(player->GetLastError().Succeeded());
    }
}

TEST_F(VideoPlayerTest, InitializeWithoutStreamFailsAndKeepsTheRunningController) {
    Initialize();
    // Kept to show that the stream is checked before the old controller is touched: after the
    // refused call the same parser must still be in place and the state still that of the running
    // controller.
    ControllerFakes::FakeParser* running = &Parser();
    ExposedCallResult result = player->Initialize(nullptr, nullptr, 0, false);
    EXPECT_EQ(result.kind, ScriptErrorValue);
    EXPECT_STREQ(result.message, "need a valid stream");
    EXPECT_EQ(TheWorld().parser, running);
    EXPECT_EQ(player->GetState(), kParsing);
}

TEST_F(VideoPlayerTest, InitializeAgainDestroysThePreviousControllerFirstAndRewindsTheSameStream) {
    // Wraps the fake factory so that the creation of the parser appears in the same event list as
    // the stops and the destruction, which makes their order comparable.
    TheComponentFactories().createParser = [](INoxStream* s, uint32_t tracks, int track, bool looped) {
        ControllerFakes::Record("parser created");
        return ControllerFakes::CreateFakeParser(s, tracks, track, looped);
    };
    Initialize(true);
    char first[4];
    // Moves the stream to position 4. Without a rewind in the second Initialize the new parser
    // would start there and the bytes compared below would differ.
    ASSERT_EQ(stream->Read(first, sizeof first), 4);
    // Drops what the first Initialize recorded, so the list shows the exchange of controllers
    // only.
    TheWorld().events.clear();
    const int32_t streamReferences = stream->GetRefCount();
    const int32_t sinkReferences = sink->GetRefCount();
    Initialize(true);
    // The old controller is gone before the new one reads the stream, which it reads from the start.
    const std::vector<std::string> expected{"sink Stop", "parser Stop", "parser destroyed", "parser created"};
    EXPECT_EQ(TheWorld().events, expected);
    char again[4];
    ASSERT_EQ(Parser().stream->Read(again, sizeof again), 4);
    EXPECT_EQ(std::string(again, 4), std::string(first, 4));
    // Four bytes read from position 0: the parser reads through this very stream, so its position
    // moves too.
    EXPECT_EQ(stream->Tell(), 4);
    // Stream and sink are the same as before, so the references taken anew and those given up must
    // balance.
    EXPECT_EQ(stream->GetRefCount(), streamReferences);
    EXPECT_EQ(sink->GetRefCount(), sinkReferences);

    IVireStream* other = VireRuntime::CreateMemoryStream(kStreamBytes, 8);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(player->Initialize(other, nullptr, 3, true).Succeeded());
    // Seeking through the parser's stream and looking at the position of the other one proves that
    // the two are connected.
    EXPECT_EQ(Parser().stream->Seek(2, 0), 2);
    EXPECT_EQ(other->Tell(), 2) << "the new parser reads the other stream";
    EXPECT_EQ(Parser().audioTrackIndex, 3);
    EXPECT_TRUE(Parser().looped);
    // No sink was given, so only the video track is wanted, though the audio track index is passed
    // on as it came.
    EXPECT_EQ(Parser().wantedTracks, static_cast<uint32_t>(WantVideoTrack));
    EXPECT_EQ(stream->GetRefCount(), streamReferences - 1);  // the player let go of the old stream
    EXPECT_EQ(sink->GetRefCount(), sinkReferences - 1);
    EXPECT_EQ(player->GetAudioSink(), nullptr);
    other->Release();
}

TEST_F(VideoPlayerTest, FirstTickReportsParsingMetadataEvenWhenTheMetadataIsReadyAlready) {
    WatchStates();
    Initialize();
    // Set before the first tick, so a single tick passes through both states and must report each,
    // in order.
    Parser().metadataReady = true;
    Tick();
    EXPECT_EQ(m_states, (std::vector<int32_t>{kParsing, kBuffering}));
    Tick();
    EXPECT_EQ(m_states.size(), 2u);  // unchanged state: no report
}

TEST_F(VideoPlayerTest, AStateChangeWithoutCallableIsNeverReportedLater) {
    Initialize();
    Tick();
    Parser().metadataReady = true;
    Tick();  // INITIAL_BUFFERING while nobody listens
    // Listening starts only after the change was made. The next tick finds the state unchanged and
    // has nothing to report.
    WatchStates();
    Tick();
    EXPECT_TRUE(m_states.empty());
}

TEST_F(VideoPlayerTest, ACallbackThatRaisesDoesNotStopTheTick) {
    // Returning false makes the fake engine answer CallFailed, as for a script function that
    // raised.
    onStateChange.body = [](VideoPlayer&, const std::vector<int64_t>&) { return false; };
    player->m_onStateChange.Set(&onStateChange);
    StartPlaying();
    EXPECT_EQ(StatesSeen(onStateChange).back(), kPlaying);
    // StartPlaying ticks twice: the first tick reports PARSING_METADATA and INITIAL_BUFFERING, the
    // second PLAYING, which makes three calls although each one failed.
    EXPECT_EQ(onStateChange.Count(), 3u);
}

TEST_F(VideoPlayerTest, FirstErrorIsLatchedAndReportedOnceWhileTheStateGoesOnUnreported) {
    player->m_onError.Set(&onError);
    WatchStates();
    Initialize();
    Tick();
    ASSERT_EQ(m_states, (std::vector<int32_t>{kParsing}));
    Parser().error = MetadataUnreadable;
    // Called directly, not through the host pump, because the result itself is checked.
    VideoPlayerResult result = player->Tick();
    EXPECT_EQ(result.errors.container, MetadataUnreadable);
    EXPECT_EQ(onError.Count(), 1u);
    EXPECT_EQ(onError.calls[0].subject, PlayerRoot());
    EXPECT_EQ(player->GetState(), kDone);  // the state changed ...
    EXPECT_EQ(m_states.size(), 1u);        // ... unreported
    // A different error and then none at all: neither may replace the latched one or call on_error
    // again.
    Parser().error = StreamCorrupt;
    Tick();
    Parser().error = 0;
    Tick();
    EXPECT_EQ(onError.Count(), 1u);
    EXPECT_EQ(player->GetLastError().errors.container, MetadataUnreadable);
    EXPECT_STREQ(VideoPlayer::ErrorText(player->GetLastError()), "video stream is invalid (could not read metadata)");
}

TEST_F(VideoPlayerTest, ErrorTextsInOrderOfPrecedence) {
    struct Case {
        PlaybackErrors errors;
        const char* message;
        const char* text;
    };
    // An explicit message wins, then the container, audio and video codes in that order. The first
    // nonzero code decides alone: {0, 2, 1} gives "unexpected error" for the unknown audio code,
    // although the video code 1 has a text. No error gives an empty string, not null.
    const Case cases[] = {
        {{0, 0, 0}, nullptr, ""},
        {{1, 1, 1}, "explicit", "explicit"},
        {{1, 0, 0}, nullptr, "video stream is invalid (could not read metadata)"},
        {{2, 1, 1}, nullptr, "video stream is corrupt"},
        {{3, 0, 0}, nullptr, "unexpected error"},
        {{-1, 0, 0}, nullptr, "unexpected error"},
        {{0, 1, 1}, nullptr, "audio codec is not supported"},
        {{0, 2, 1}, nullptr, "unexpected error"},
        {{0, 0, 1}, nullptr, "video codec is not supported"},
        {{0, 0, 2}, nullptr, "unexpected error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(VideoPlayer::ErrorText(VideoPlayerResult{c.errors, c.message}), c.text);
    }
}

TEST_F(VideoPlayerTest, DecoderErrorIsLatchedLikeAContainerError) {
    player->m_onError.Set(&onError);
    StartPlaying();
    // Set once playback runs, so it is the next tick that must pick the error up from the decoder.
    VideoDecoder().error = CodecUnsupported;
    Tick();
    EXPECT_EQ(onError.Count(), 1u);
    EXPECT_STREQ(VideoPlayer::ErrorText(player->GetLastError()), "video codec is not supported");
}

TEST_F(VideoPlayerTest, VideoInfoOnlyOnceTheMetadataIsRead) {
    Initialize();
    VideoInfo early;
    EXPECT_STREQ(player->GetVideoInfo(early).message, "video information is not yet parsed");
    Parser().videoMetadata.width = 640;
    Parser().videoMetadata.height = 360;
    Parser().videoMetadata.hasAlpha = true;
    // No tick follows: GetVideoInfo answers from the parser as soon as the metadata is ready.
    Parser().metadataReady = true;
    VideoInfo info;
    ASSERT_TRUE(player->GetVideoInfo(info).Succeeded());
    ASSERT_EQ(info.count, 3u);
    EXPECT_STREQ(info.entries[0].name, "width");
    EXPECT_EQ(info.entries[0].value, 640);
    EXPECT_STREQ(info.entries[1].name, "height");
    EXPECT_EQ(info.entries[1].value, 360);
    EXPECT_STREQ(info.entries[2].name, "hasAlpha");
    // The entries carry integers, so the flag arrives as 1.
    EXPECT_EQ(info.entries[2].value, 1);
}

TEST_F(VideoPlayerTest, PropertiesFollowTheController) {
    StartPlaying();
    clock.AdvanceMs(100);
    // No tick ran since the clock moved: the media time is worked out when asked for.
    EXPECT_EQ(player->GetMediaTime(), 100 * ControllerFakes::kMs);
    player->Pause();
    EXPECT_TRUE(player->IsPaused());
    clock.AdvanceMs(100);
    // The clock now stands 200 ms further on, but the 100 ms spent paused do not count.
    EXPECT_EQ(player->GetMediaTime(), 100 * ControllerFakes::kMs);
    player->Resume();
    EXPECT_FALSE(player->IsPaused());
    player->Seek(30 * ControllerFakes::kMs);
    EXPECT_EQ(Parser().seekTargets, (std::vector<uint64_t>{30 * ControllerFakes::kMs}));
    // The seek puts the player back into buffering at once, without waiting for a tick.
    EXPECT_EQ(player->GetState(), kBuffering);
}

// The 1 ms timer resolution is held from the first tick of playback to DONE, let go while
// paused, and never left behind: the holders count back to where they were.
TEST_F(VideoPlayerTest, HoldsTheTimerResolutionWhileItPlaysAndLetsItGo) {
    // Counted relative to the start, so that holders elsewhere in the process do not matter.
    const int32_t before = TimerResolution::Holders();
    Tick();
    EXPECT_EQ(TimerResolution::Holders(), before) << "uninitialized";
    StartPlaying();
    EXPECT_EQ(TimerResolution::Holders(), before + 1);
    player->Pause();
    // The holding is brought in line with the pause state by a tick, hence one after Pause and one
    // after Resume.
    Tick();
    EXPECT_EQ(TimerResolution::Holders(), before) << "paused";
    player->Resume();
    Tick();
    EXPECT_EQ(TimerResolution::Holders(), before + 1);
    DropPlayer();
    EXPECT_EQ(TimerResolution::Holders(), before) << "destroyed while playing";
}

TEST_F(VideoPlayerTest, PlayerDroppedInsideItsOwnCallbackLivesToTheEndOfTheTick) {
    PrepareToPlay();
    Player* dropped = player;
    // The callback gives this reference away, so the fixture must not release it again in
    // TearDown.
    player = nullptr;
    // The script's last reference goes in the state report; the texture step of the same tick
    // still calls back with the player, which must still be whole.
    onStateChange.body = [dropped](VideoPlayer&, const std::vector<int64_t>&) {
        dropped->Release();
        return true;
    };
    onCreateTextures.body = [](VideoPlayer& p, const std::vector<int64_t>&) {
        // Pausing and reading it back needs a working controller, so this shows that the player is
        // usable after its last script reference went.
        p.Pause();
        return p.IsPaused();
    };
    // Set only after PrepareToPlay, so the two earlier states go unreported and the count below is
    // 1.
    dropped->m_onStateChange.Set(&onStateChange);
    dropped->m_onCreateTextures.Set(&onCreateTextures);
    const int64_t alive = VireRuntime::InstanceCount("_videoplayer.VideoPlayer");
    Tick();  // reports PLAYING
    EXPECT_EQ(onStateChange.Count(), 1u);
    EXPECT_EQ(onCreateTextures.Count(), 1u);
    // The width and height of the pictures that PrepareToPlay pushes by default.
    EXPECT_EQ(onCreateTextures.calls[0].values, (std::vector<int64_t>{4, 2}));
    EXPECT_EQ(VireRuntime::InstanceCount("_videoplayer.VideoPlayer"), alive - 1);  // gone after the tick
    ReapAll();
}

TEST_F(VideoPlayerTest, ListensToTheTickPumpFromConstructionToDestruction) {
    DropPlayer();  // the reaper is registered from the first teardown on
    const size_t listeners = VireRuntime::ListenerCount();
    player = Player::New();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(VireRuntime::ListenerCount(), listeners + 1);
    DropPlayer();
    EXPECT_EQ(VireRuntime::ListenerCount(), listeners);
}

}  // namespace
