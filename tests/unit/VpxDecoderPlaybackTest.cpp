// VpxDecoder and Dav1dDecoder behind the module's own demuxer, as the controller drives them: the parser's
// blocks (with their alpha additions) decode to the reference pictures, and a seek made after
// the input had ended plays again from the target with the same pictures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IVideoContainerParser.h"
#include "TestSupport.h"
#include "VireRuntimeObjects.h"
#include "VpxDecoder.h"
#include "VpxDecoderTestSupport.h"

using namespace VpxTest;
using TestSupport::MediaPath;
using TestSupport::MemoryBalance;

namespace {

// "<timestamp ns> <md5 Y> <md5 U> <md5 V> [<md5 A>]" per picture, from the reference lists.
std::vector<std::string> ReferenceLines(const std::string& fixture, bool alpha) {
    std::ifstream video(MediaPath(fixture + ".video.md5"));
    std::ifstream alphaFile(MediaPath(fixture + ".alpha.md5"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(video, line);) {
        std::istringstream fields(line);
        std::string index, timestamp, y, u, v;
        fields >> index >> timestamp >> y >> u >> v;
        std::string text = timestamp + " " + y + " " + u + " " + v;
        if (alpha) {
            std::string alphaIndex, a;
            alphaFile >> alphaIndex >> a;
            text += " " + a;
        }
        lines.push_back(text);
    }
    EXPECT_FALSE(lines.empty()) << fixture;
    return lines;
}

std::string Describe(const Planes& picture) {
    std::string text = std::to_string(picture.timestamp) + " " + picture.y + " " + picture.u + " " + picture.v;
    if (picture.hasAlpha) text += " " + picture.a;
    return text;
}

std::vector<std::string> Describe(const std::vector<Planes>& pictures, size_t from = 0) {
    std::vector<std::string> lines;
    for (size_t i = from; i < pictures.size(); ++i) lines.push_back(Describe(pictures[i]));
    return lines;
}

// A file stream, the parser on it (video only) and a decoder on the parser's video queue.
class PlaybackRig {
public:
    PlaybackRig(const std::string& path, VpxDecoder::PictureTap* tap) {
        m_stream = VireRuntime::OpenFileStream(path.c_str(), nullptr);
        if (m_stream == nullptr) return;
        m_parser = CreateVideoContainerParser(m_stream->GetNoxStream(), WantVideoTrack, 0, false);
        if (m_parser == nullptr) return;
        WaitUntil([this] { return m_parser->IsMetadataReady() || m_parser->GetError() != 0; });
        if (m_parser->GetVideoQueue() == nullptr) return;
        m_decoder = MakeDecoder(m_parser->GetVideoMetadata(), m_parser->GetVideoQueue(), tap);
    }
    // The controller's teardown order.
    ~PlaybackRig() {
        HangGuard guard("playback teardown");
        if (m_decoder != nullptr) m_decoder->GetFrameQueue()->Finish();
        if (m_parser != nullptr) m_parser->Stop();
        NoxDeleteTracked(m_decoder);
        NoxDeleteTracked(m_parser);
        if (m_stream != nullptr) m_stream->Release();
    }
    PlaybackRig(const PlaybackRig&) = delete;
    PlaybackRig& operator=(const PlaybackRig&) = delete;

    bool Opened() const { return m_stream != nullptr; }
    bool Ready() const { return m_decoder != nullptr; }
    VideoDecoderBase& decoder() { return *m_decoder; }

    size_t TakeAll() {
        HangGuard guard("draining the output queue");
        size_t count = 0;
        while (FramePtr<VideoFrame> frame = m_decoder->GetFrameQueue()->Pop()) {
            ++count;
            guard.Progress();
        }
        return count;
    }

    // The controller's part of a seek.
    void Seek(uint64_t target) {
        m_parser->Seek(target);
        m_decoder->DiscardPicturesFromBeforeSeek();
    }

private:
    IVireStream* m_stream = nullptr;
    IVideoContainerParser* m_parser = nullptr;
    VideoDecoderBase* m_decoder = nullptr;
};

struct PlaybackCase {
    const char* fixture;
    bool alpha;
    uint64_t seekTarget;
};

class VpxDecoderPlayback : public ::testing::TestWithParam<PlaybackCase> {};

}  // namespace

TEST_P(VpxDecoderPlayback, PlaysToTheReferenceAndAgainFromASeekAfterTheEnd) {
    MemoryBalance balance;
    const PlaybackCase playback = GetParam();
    const std::vector<std::string> expected = ReferenceLines(playback.fixture, playback.alpha);
    PlaneTap tap;
    {
        PlaybackRig rig(MediaPath(playback.fixture), &tap);
        ASSERT_TRUE(rig.Ready());
        EXPECT_EQ(rig.TakeAll(), expected.size());
        EXPECT_EQ(Describe(tap.Pictures()), expected);

        rig.Seek(playback.seekTarget);
        std::vector<std::string> fromTarget;
        for (const std::string& line : expected)
            if (std::stoull(line.substr(0, line.find(' '))) >= playback.seekTarget) fromTarget.push_back(line);
        EXPECT_EQ(rig.TakeAll(), fromTarget.size());
        EXPECT_EQ(Describe(tap.Pictures(), expected.size()), fromTarget);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, VpxDecoderPlayback,
                         ::testing::Values(PlaybackCase{"vp8_vorbis.webm", false, 1000000000},
                                           PlaybackCase{"vp9_vorbis.webm", false, 1300000000},
                                           PlaybackCase{"vp9_alpha.webm", true, 500000000},
                                           PlaybackCase{"odd_vp8_alpha.webm", true, 600000000},
                                           // The track's CodecPrivate goes to dav1d first; the
                                           // seek flushes dav1d, which then needs it again.
                                           PlaybackCase{"av1_opus.webm", false, 1100000000},
                                           PlaybackCase{"av1_film_grain_svt.webm", false, 500000000}),
                         [](const ::testing::TestParamInfo<PlaybackCase>& param) {
                             return TestName(param.param.fixture);
                         });

namespace {

struct PeerFile {
    const char* name;
    size_t pictures;  // what ffmpeg decodes of the video track; 0 when the parser refuses the file
    bool alpha;
};

class VpxDecoderPeerMedia : public ::testing::TestWithParam<PeerFile> {};

}  // namespace

// Real-world files from other projects: every video track plays to its end with every picture
// and without a decode error, alpha where the track carries it; a file the parser refuses ends
// cleanly. Nothing hangs or leaks.
TEST_P(VpxDecoderPeerMedia, VideoTrackPlaysToItsEnd) {
    MemoryBalance balance;
    const PeerFile file = GetParam();
    PlaneTap tap;
    PlaybackRig rig(TestSupport::PeerMediaPath(file.name), &tap);
    if (!rig.Opened()) GTEST_SKIP() << "no peer media beside the project";
    if (file.pictures == 0) {
        EXPECT_FALSE(rig.Ready());
        return;
    }
    ASSERT_TRUE(rig.Ready());
    EXPECT_EQ(rig.TakeAll(), file.pictures);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), file.pictures);
    for (const Planes& picture : pictures) EXPECT_EQ(picture.hasAlpha, file.alpha);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VpxDecoderPeerMedia,
    ::testing::Values(
        PeerFile{"nodeebml_test.webm", 182, false}, PeerFile{"moviepy_big_buck_bunny_432_433.webm", 24, false},
        PeerFile{"ffmpegjs_test.webm", 72, false}, PeerFile{"moviepy_transparent.webm", 150, true},
        PeerFile{"rustav_bbb-vp9-opus.webm", 25, false}, PeerFile{"libwebm_bbb_480p_vp9_opus_1second.webm", 24, false},
        PeerFile{"mediabunny_trim-buck-bunny.webm", 120, false},
        PeerFile{"mediabunny_transparency-faulty.webm", 300, true}, PeerFile{"mediabunny_transparency.webm", 541, true},
        PeerFile{"mediabunny_vp9-alpha-padded-width.webm", 1, true},
        PeerFile{"nodeebml_video-webm-codecs-vp8.webm", 51, false},
        PeerFile{"libwebm_test_stereo_left_right.webm", 26, false}, PeerFile{"mediabunny_frames.webm", 100, false},
        PeerFile{"tsebml_chrome57.webm", 185, false}, PeerFile{"tsebml_firefox55nightly.webm", 240, false},
        PeerFile{"ebmlgo_sample.webm", 21, false}, PeerFile{"moviepy_no_duration.webm", 74, false},
        PeerFile{"libwebm_invalid_vp9_bitstream-bug_1416.webm", 0, false},
        PeerFile{"derived_multi-audio.webm", 182, false}, PeerFile{"derived_truncated.webm", 98, false},
        PeerFile{"derived_vp8a-odd-dimensions.webm", 150, true}),
    [](const ::testing::TestParamInfo<PeerFile>& param) { return TestName(param.param.name); });

// A VP9 alpha picture whose decoded planes are padded beyond the visible width: colour and alpha
// are taken over the visible width only, as ffmpeg's decode of the same file shows them.
TEST(VpxDecoderPeerMedia, PaddedVp9AlphaPictureEqualsAnIndependentDecode) {
    MemoryBalance balance;
    PlaneTap tap;
    PlaybackRig rig(TestSupport::PeerMediaPath("mediabunny_vp9-alpha-padded-width.webm"), &tap);
    if (!rig.Opened()) GTEST_SKIP() << "no peer media beside the project";
    ASSERT_TRUE(rig.Ready());
    EXPECT_EQ(rig.TakeAll(), 1u);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 1440u);
    EXPECT_EQ(pictures[0].y, "602e35a72f953c9303693cc6aa8faf51");
    EXPECT_EQ(pictures[0].u, "1ee938d793c90a0b5c93526c37d684cd");
    EXPECT_EQ(pictures[0].a, "4d30dd111468b5f43a9b4b831b46c118");
}
