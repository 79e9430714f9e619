// The texture step against the fake components: when on_create_textures is called and with what,
// when a picture is written, what OnNotify and reassigning the texture do, and clear_textures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RootRefLockWR.h"

#include "VideoPlayerTestSupport.h"

namespace {

using namespace VideoPlayerTests;

// A texture whose WriteRegion lets another thread flush the video output queue, as the decoder
// does when a seek marker passes, and gives that flush time to complete before it reads the
// picture.
class FlushingTexture : public ILumTextureRes {
public:
    // The interface table ends with a null entry. The statics are built on the first call, and
    // each later call returns the same description.
    static ClassInfo& ClassDescription() {
        static const Ve::IID textureIid("ILumTextureRes");
        static const Ve::InterfaceEntry interfaces[] = {{&kIID_IRoot, 0}, {&textureIid, 0}, {nullptr, 0}};
        static ClassInfo info{Ve::Clsid("tests", "FlushingTexture"), textureIid, "", interfaces, nullptr, nullptr,
                              {0, 0, 0}, nullptr, 0, {}};
        return info;
    }
    // Joins the flusher if a test ended before JoinFlusher, since destroying a std::thread that is
    // still joinable ends the process.
    ~FlushingTexture() {
        if (m_flusher.joinable()) m_flusher.join();
    }

    int32_t GetWidth() override { return 4; }
    int32_t GetHeight() override { return 2; }
    int32_t GetFormat() override { return LumTextureFormatBgra8; }
    bool IsValid() override { return true; }
    void GetAverageColour(float* rgba) override { std::memset(rgba, 0, 4 * sizeof(float)); }
    // Starts the flush on its own thread, waits for it for a limited time, then notes whether it
    // got through and what the picture's first byte is. It can run once per JoinFlusher: assigning
    // to m_flusher while it is still joinable would end the process.
    void WriteRegion(int32_t, int32_t, int32_t, int32_t, const void* pixels, int32_t) override {
        m_flusher = std::thread([this] {
            queue->Flush();
            m_flushed.store(true);
        });
        // The wait must have a limit. In the expected case the flush cannot complete until this
        // method has returned, so waiting for its end here would never finish. After 50 sleeps of
        // at least 1 ms the flush counts as held off.
        for (int waited = 0; waited < 50 && !m_flushed.load(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flushedDuringWrite = m_flushed.load();
        // Read only after the wait, so the picture has to have outlasted the flush attempt.
        firstByte = *static_cast<const uint8_t*>(pixels);
    }
    void SetAverageColour(float, float, float, float) override {}

    // Call it only once WriteRegion has started the thread, as join throws on a thread that is not
    // joinable. It blocks until the flush is through.
    void JoinFlusher() { m_flusher.join(); }

    // Not owned. It must be set before the player gets the texture, because WriteRegion uses it
    // without a check.
    FrameQueue<VideoFrame>* queue = nullptr;
    bool flushedDuringWrite = false;
    // No byte can be -1, so this value shows that WriteRegion never ran.
    int firstByte = -1;

private:
    std::thread m_flusher;
    // Atomic because the flusher sets it while WriteRegion polls it from another thread.
    std::atomic<bool> m_flushed{false};
};

class VideoPlayerTextureTest : public PlayerFixture {
protected:
    // Gives back the test's own reference to each texture while the fixture is still up, and only
    // then takes the fixture down.
    void TearDown() override {
        for (ILumTextureProbe* texture : m_textures) texture->Release();
        PlayerFixture::TearDown();
    }

    // The texture goes into m_textures, which keeps the reference until TearDown, so callers must
    // not release it themselves. The newest texture is always at the back.
    ILumTextureProbe* MakeTexture(int32_t width, int32_t height) {
        ILumTextureProbe* texture = VireRuntime::CreateTexture(width, height);
        EXPECT_NE(texture, nullptr);
        m_textures.push_back(texture);
        return texture;
    }

    // on_create_textures assigns a new texture of the size asked for.
    void CreateTexturesOnRequest() {
        // Runs inside the player's tick, with the width in size[0] and the height in size[1].
        onCreateTextures.body = [this](VideoPlayer& p, const std::vector<int64_t>& size) {
            p.SetBgraTexture(MakeTexture(static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])));
            return true;
        };
        player->m_onCreateTextures.Set(&onCreateTextures);
    }

    // Advances the media clock to `ms` and ticks once.
    void PlayTo(uint64_t ms) {
        // The subtraction is unsigned, so `ms` must not lie behind the present media time, or the
        // step would wrap to a huge one. From a media time of 5 ms, PlayTo(45) advances the clock
        // by 40 ms.
        clock.AdvanceNs(ms * ControllerFakes::kMs - player->GetMediaTime());
        Tick();
    }

    // The shade of every byte, or -1 when the texture is not of one shade.
    static int Shade(ILumTextureProbe& texture) {
        const uint8_t* pixels = texture.GetPixels();
        // Four bytes per pixel: a texture of 4 by 2 has 32 bytes.
        const size_t bytes = static_cast<size_t>(texture.GetWidth()) * texture.GetHeight() * 4;
        for (size_t i = 1; i < bytes; ++i)
            if (pixels[i] != pixels[0]) return -1;
        // A texture without pixels gives -1, and its first byte is not read.
        return bytes ? pixels[0] : -1;
    }

    // Holds one reference per entry. A test that releases a texture itself must take it out first,
    // or TearDown would release it again.
    std::vector<ILumTextureProbe*> m_textures;
};

TEST_F(VideoPlayerTextureTest, WithoutTextureAskedOnEveryTickFromPlayingOnWithPlayerAndSize) {
    // The callback has no body here and assigns nothing, so the player still has no texture at the
    // next tick and asks again: three ticks, three calls.
    player->m_onCreateTextures.Set(&onCreateTextures);
    PrepareToPlay(6, 4);
    EXPECT_EQ(onCreateTextures.Count(), 0u);  // never before PLAYING
    for (int tick = 0; tick < 3; ++tick) Tick();
    ASSERT_EQ(onCreateTextures.Count(), 3u);
    for (const ScriptFunction::Call& call : onCreateTextures.calls) {
        EXPECT_EQ(call.subject, PlayerRoot());
        EXPECT_EQ(call.values, (std::vector<int64_t>{6, 4}));
    }
}

TEST_F(VideoPlayerTextureTest, TextureAssignedInsideTheCallbackIsWrittenInTheSameTick) {
    CreateTexturesOnRequest();
    StartPlaying();
    ASSERT_EQ(m_textures.size(), 1u);
    ILumTextureProbe& texture = *m_textures[0];
    EXPECT_EQ(texture.GetWriteCount(), 1);
    EXPECT_EQ(Shade(texture), 10);
    float colour[4];
    texture.GetAverageColour(colour);
    // Every byte of the picture is 10, alpha included, so all four channels average 10/255, about
    // 0.039.
    for (float channel : colour) EXPECT_FLOAT_EQ(channel, 10.0f / 255.0f);
    Tick();
    EXPECT_EQ(texture.GetWriteCount(), 1);  // the same picture is not written twice
    // By 45 ms the second picture, of shade 20, is the one on screen.
    PlayTo(45);
    EXPECT_EQ(texture.GetWriteCount(), 2);
    EXPECT_EQ(Shade(texture), 20);
    EXPECT_EQ(onCreateTextures.Count(), 1u);
}

TEST_F(VideoPlayerTextureTest, UnusableTextureIsReplacedInsideTheCallbackOfTheSameTick) {
    struct Case {
        const char* name;
        int32_t width, height;
        bool valid;
    };
    // The pictures are 4 by 2. The first two textures miss that by one pixel in one direction, and
    // the third has the right size but is marked invalid.
    for (const Case& c : {Case{"too narrow", 3, 2, true}, Case{"too low", 4, 1, true}, Case{"invalid", 4, 2, false}}) {
        SCOPED_TRACE(c.name);
        ILumTextureProbe* given = MakeTexture(c.width, c.height);
        given->SetValid(c.valid);
        player->SetBgraTexture(given);
        // The callback object outlives the player of each round, so the calls of the round before
        // must go, or the count of 1 below would not hold.
        onCreateTextures.calls.clear();
        CreateTexturesOnRequest();
        StartPlaying();
        EXPECT_EQ(onCreateTextures.Count(), 1u);
        EXPECT_EQ(given->GetWriteCount(), 0);
        ASSERT_NE(player->GetBgraTexture(), given);
        EXPECT_EQ(Shade(*m_textures.back()), 10);
        // Each case needs a player that has not started yet, so the used one is replaced at the
        // end of the round.
        DropPlayer();
        player = Player::New();
        ASSERT_NE(player, nullptr);
    }
}

TEST_F(VideoPlayerTextureTest, TextureThatStillDoesNotFitIsAskedForOncePerNewPicture) {
    ILumTextureProbe* small = MakeTexture(2, 2);
    player->SetBgraTexture(small);
    player->m_onCreateTextures.Set(&onCreateTextures);  // assigns nothing
    // The first picture brings the first request. The two ticks after it show the same picture and
    // add none; the picture at 45 ms brings the second.
    StartPlaying();
    Tick();
    Tick();
    EXPECT_EQ(onCreateTextures.Count(), 1u);
    PlayTo(45);
    Tick();
    EXPECT_EQ(onCreateTextures.Count(), 2u);
    EXPECT_EQ(small->GetWriteCount(), 0);
}

TEST_F(VideoPlayerTextureTest, AssigningTheSameTextureAgainOrANotifyRewritesTheCurrentPicture) {
    CreateTexturesOnRequest();
    StartPlaying();
    ILumTextureProbe& texture = *m_textures[0];
    // Clearing counts as a write too. The count goes from 1 for the picture to 2 here, 3 after the
    // reassignment and 4 after OnNotify.
    player->ClearTextures();
    Tick();
    EXPECT_EQ(Shade(texture), 0);  // cleared stays cleared until a new picture
    player->SetBgraTexture(&texture);
    Tick();
    EXPECT_EQ(Shade(texture), 10);
    EXPECT_EQ(texture.GetWriteCount(), 3);
    EXPECT_TRUE(player->OnNotify(nullptr));
    Tick();
    EXPECT_EQ(texture.GetWriteCount(), 4);
    EXPECT_EQ(onCreateTextures.Count(), 1u);
}

TEST_F(VideoPlayerTextureTest, PausedPlayerWritesItsPictureOnceAndThenLeavesTheTextureAlone) {
    CreateTexturesOnRequest();
    StartPlaying();
    player->Pause();
    // 250 ms pass in all, far more than the 45 ms that bring the second picture while playing.
    for (int tick = 0; tick < 5; ++tick) {
        clock.AdvanceMs(50);
        Tick();
    }
    EXPECT_EQ(m_textures[0]->GetWriteCount(), 1);
    EXPECT_EQ(Shade(*m_textures[0]), 10);
}

TEST_F(VideoPlayerTextureTest, ClearTexturesZeroesEveryByteAndTheAverageColour) {
    CreateTexturesOnRequest();
    StartPlaying();
    ILumTextureProbe& texture = *m_textures[0];
    player->ClearTextures();
    EXPECT_EQ(Shade(texture), 0);
    float colour[4];
    texture.GetAverageColour(colour);
    for (float channel : colour) EXPECT_EQ(channel, 0.0f);
    // The zeroed block that the clearing allocates under this tag must be freed again by the time
    // it returns.
    EXPECT_EQ(TestSupport::LiveBlocks("VideoPlayer::ClearTextures"), 0u);

    // An allocation failure writes nothing.
    player->SetBgraTexture(&texture);
    // Writes the picture again first, so that no write is still due when the count is taken.
    Tick();
    const int64_t writes = texture.GetWriteCount();
    VireRuntime::FailAllocations("VideoPlayer::ClearTextures", 1);
    player->ClearTextures();
    // Switched off at once, so that the failure cannot reach later allocations under this tag.
    VireRuntime::FailAllocations("VideoPlayer::ClearTextures", 0);
    EXPECT_EQ(texture.GetWriteCount(), writes);
}

TEST_F(VideoPlayerTextureTest, ClearTexturesWithoutTextureOrWithAnEmptyOneDoesNothing) {
    player->ClearTextures();
    for (auto size : {std::pair<int32_t, int32_t>{0, 4}, {4, 0}}) {
        ILumTextureProbe* empty = MakeTexture(size.first, size.second);
        player->SetBgraTexture(empty);
        player->ClearTextures();
        EXPECT_EQ(empty->GetWriteCount(), 0);
    }
}

TEST_F(VideoPlayerTextureTest, DestroyedTextureEmptiesTheReferenceAndIsAskedForAgain) {
    CreateTexturesOnRequest();
    StartPlaying();
    ILumTextureProbe* texture = m_textures[0];
    // Emptied before the release, so that TearDown does not release the texture a second time and
    // the new one lands at index 0.
    m_textures.clear();
    texture->Release();
    // The test's reference was the last one, so the player refers to its texture without keeping
    // it alive.
    EXPECT_EQ(player->GetBgraTexture(), nullptr);
    Tick();
    EXPECT_EQ(onCreateTextures.Count(), 2u);
    EXPECT_EQ(Shade(*m_textures[0]), 10);
}

TEST_F(VideoPlayerTextureTest, PictureStaysInTheQueueUntilItsWriteHasReturned) {
    // Starts without a texture or callback, so the first picture is still unwritten when the
    // flushing texture is assigned.
    StartPlaying();
    auto* texture = RootRefLockWR<FlushingTexture>::New();
    ASSERT_NE(texture, nullptr);
    texture->queue = VideoDecoder().GetFrameQueue();
    player->SetBgraTexture(texture);
    Tick();
    // The flush can finish only after the tick has let go of the queue. Joining here makes sure it
    // is done before the released pictures are counted.
    texture->JoinFlusher();
    EXPECT_FALSE(texture->flushedDuringWrite);  // held off by the queue's lock
    EXPECT_EQ(texture->firstByte, 10);
    EXPECT_EQ(VideoDecoder().releasedTimestamps.size(), ControllerFakes::FakeVideoDecoder::kOutputLimit);
    // This texture is not in m_textures, so the test detaches it from the player and releases it
    // by hand.
    player->SetBgraTexture(nullptr);
    texture->Release();
}

// The error codes that the parser and the video decoder report, 0 meaning none, and whether the
// second picture still gets written.
struct TextureErrorCase {
    const char* name;
    int container;
    int video;
    bool writesGoOn;
};

class VideoPlayerTextureErrorTest : public VideoPlayerTextureTest,
                                    public ::testing::WithParamInterface<TextureErrorCase> {};

// An error that playback survives (a track left out, damage skipped) leaves the pictures coming;
// any other stops the texture work.
TEST_P(VideoPlayerTextureErrorTest, OnlyAnErrorPlaybackCannotSurviveStopsTextureWork) {
    const TextureErrorCase& c = GetParam();
    CreateTexturesOnRequest();
    StartPlaying();
    // The errors are set after the first picture has been written, so a player that stops its
    // texture work stays at one write and shade 10.
    Parser().error = c.container;
    VideoDecoder().error = c.video;
    PlayTo(45);
    EXPECT_EQ(m_textures.back()->GetWriteCount(), c.writesGoOn ? 2 : 1);
    EXPECT_EQ(Shade(*m_textures.back()), c.writesGoOn ? 20 : 10);
}

// The last argument makes each case's name part of its test name, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Errors, VideoPlayerTextureErrorTest,
                         ::testing::Values(TextureErrorCase{"VideoCodecUnsupported", 0, CodecUnsupported, true},
                                           TextureErrorCase{"VideoThreadStartFailed", 0, CodecThreadStartFailed, true},
                                           TextureErrorCase{"StreamCorrupt", StreamCorrupt, 0, true},
                                           TextureErrorCase{"UnknownVideoError", 0, 7, false},
                                           TextureErrorCase{"UnknownContainerError", 9, 0, false}),
                         [](const ::testing::TestParamInfo<TextureErrorCase>& param) { return param.param.name; });

}  // namespace

namespace {

// Turns the entries into a map from name to text, with a number written out in decimal where an
// entry has no text. Comparing whole maps also catches an entry that should not be there.
std::map<std::string, std::string> InfoOf(VideoPlayer& player) {
    VideoInfo info;
    EXPECT_TRUE(player.GetVideoInfo(info).Succeeded());
    std::map<std::string, std::string> entries;
    for (uint32_t i = 0; i < info.count; ++i)
        entries[info.entries[i].name] =
            info.entries[i].text != nullptr ? info.entries[i].text : std::to_string(info.entries[i].value);
    return entries;
}

}  // namespace

// Until a picture is out get_video_info gives the header's size alone; then the size of the
// picture on screen (here not the header's, as after a change of resolution in mid-stream) and
// the picture's layout and colour.
TEST_F(VideoPlayerTextureTest, VideoInfoGivesThePictureOnScreen) {
    Initialize();
    Parser().videoMetadata.width = 320;
    Parser().videoMetadata.height = 240;
    Parser().metadataReady = true;
    Tick();
    using Info = std::map<std::string, std::string>;
    EXPECT_EQ(InfoOf(*player), (Info{{"width", "320"}, {"height", "240"}, {"hasAlpha", "0"}}));
    for (uint8_t i = 0; i < ControllerFakes::FakeVideoDecoder::kOutputLimit; ++i) {
        VideoFrame* picture = VideoFrame::Allocate(6, 4);
        ASSERT_NE(picture, nullptr);
        picture->timestamp = i * ControllerFakes::kPictureInterval;
        std::memset(picture->pixels, 10, static_cast<size_t>(picture->PixelBytes()));
        // Chroma halved across but not down, at 10 bits, which the info below reports as chroma
        // 422 and bitDepth 10.
        picture->layout = YuvLayout{1, 0, 10};
        picture->matrix = YuvMatrix::Bt709;
        picture->range = YuvRange::Full;
        VideoDecoder().PushFrame(picture);
    }
    // With pictures in the decoder's output and packets in the parser's queue, the next tick takes
    // the player to PLAYING.
    ControllerFakes::FillPacketQueue(Parser().VideoPackets(), ControllerFakes::FakeParser::kVideoPacketsWithoutAudio);
    Tick();
    ASSERT_EQ(player->GetState(), static_cast<int32_t>(State::PLAYING));
    EXPECT_EQ(InfoOf(*player), (Info{{"width", "6"},
                                     {"height", "4"},
                                     {"hasAlpha", "0"},
                                     {"bitDepth", "10"},
                                     {"chroma", "422"},
                                     {"matrix", "bt709"},
                                     {"range", "full"}}));
}
