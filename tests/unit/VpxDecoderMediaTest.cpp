// VpxDecoder on the committed fixtures: every picture's planes against the MD5 lists made from
// vpxdec's I420 output, every alpha plane against an independent decode of the alpha stream,
// and every BGRA picture against the digests the Linux build made once (<fixture>.bgra.md5), so
// that the Windows build is shown to convert to the same pixels. The blocks are read with the
// test's own minimal reader, not the module's demuxer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TestWebMBlocks.h"
#include "VpxDecoder.h"
#include "VpxDecoderTestSupport.h"

using namespace VpxTest;
using TestSupport::MediaPath;
using TestSupport::MemoryBalance;
using TestSupport::WebMBlockReader;
using TestSupport::WebMVideoTrack;

namespace {

struct PictureDigest {
    uint64_t timestamp = 0;
    std::string y, u, v;
};

std::vector<std::vector<std::string>> ReadLines(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << "missing " << path;
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (!words.empty()) lines.push_back(words);
    }
    return lines;
}

// "<index> <timestamp ns> <md5 Y> <md5 U> <md5 V>" per picture.
std::vector<PictureDigest> ExpectedPictures(const std::string& fixture) {
    std::vector<PictureDigest> pictures;
    for (const auto& words : ReadLines(MediaPath(fixture + ".video.md5"))) {
        EXPECT_EQ(words.size(), 5u);
        if (words.size() != 5) continue;
        pictures.push_back({std::stoull(words[1]), words[2], words[3], words[4]});
    }
    return pictures;
}

// "<index> <md5>" per picture, in <fixture><suffix>: the A plane (".alpha.md5") or the BGRA
// picture (".bgra.md5").
std::vector<std::string> ExpectedDigests(const std::string& fixture, const char* suffix) {
    std::vector<std::string> digests;
    for (const auto& words : ReadLines(MediaPath(fixture + suffix))) {
        EXPECT_EQ(words.size(), 2u);
        if (words.size() == 2) digests.push_back(words[1]);
    }
    return digests;
}

uint32_t CodecOf(const WebMVideoTrack& track) {
    if (track.codecId == "V_VP8") return VideoCodecVP8;
    if (track.codecId == "V_VP9") return VideoCodecVP9;
    ADD_FAILURE() << "unexpected codec " << track.codecId;
    return VideoCodecNone;
}

void PushTrack(DecoderRig& rig, const WebMVideoTrack& track) {
    for (const auto& block : track.blocks) {
        TestBlock* frame = Block(block.timestamp, block.frame);
        if (block.hasAddition) frame->WithAddition(block.addition);
        rig.Push(frame);
    }
    rig.FinishInput();
}

struct Fixture {
    const char* name;
    bool alpha;
};

class VpxDecoderFixture : public ::testing::TestWithParam<Fixture> {};

// The BGRA digests against the committed list; with VP_WRITE_BGRA_DIGESTS set in the
// environment (done once, on Linux, when a fixture changes) the list is written instead.
void ExpectBgraDigests(const std::string& fixture, const std::vector<std::string>& digests) {
    if (std::getenv("VP_WRITE_BGRA_DIGESTS") != nullptr) {
        std::ofstream file(MediaPath(fixture + ".bgra.md5"));
        for (size_t i = 0; i < digests.size(); ++i) file << i << " " << digests[i] << "\n";
        return;
    }
    std::vector<std::string> expected = ExpectedDigests(fixture, ".bgra.md5");
    ASSERT_EQ(digests.size(), expected.size());
    for (size_t i = 0; i < digests.size(); ++i) EXPECT_EQ(digests[i], expected[i]) << "BGRA of picture " << i;
}

}  // namespace

namespace {

// Decodes the fixture with that many libvpx threads and holds every picture's planes against
// the reference lists.
void ExpectTheReferencePictures(const Fixture& fixture, uint32_t threads) {
    MemoryBalance balance;
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath(fixture.name));
    std::vector<PictureDigest> expected = ExpectedPictures(fixture.name);
    ASSERT_FALSE(expected.empty());
    PlaneTap tap;  // keeps each plane's digest, not the plane
    DecoderRig rig(CodecOf(track), &tap, threads);
    // The rig's metadata has no picture size: the choice from it is one thread.
    EXPECT_EQ(rig.decoder().GetThreadCount(), threads == VpxDecoder::kThreadsFromPictureSize ? 1u : threads);
    PushTrack(rig, track);
    std::vector<std::string> bgra;
    std::vector<Shown> shown = rig.TakeAll(&bgra);
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    ExpectBgraDigests(fixture.name, bgra);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].timestamp, expected[i].timestamp) << "picture " << i;
        EXPECT_EQ(pictures[i].y, expected[i].y) << "Y of picture " << i;
        EXPECT_EQ(pictures[i].u, expected[i].u) << "U of picture " << i;
        EXPECT_EQ(pictures[i].v, expected[i].v) << "V of picture " << i;
        EXPECT_EQ(pictures[i].hasAlpha, fixture.alpha) << "picture " << i;
    }
    if (!fixture.alpha) return;
    std::vector<std::string> alpha = ExpectedDigests(fixture.name, ".alpha.md5");
    ASSERT_EQ(alpha.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i].a, alpha[i]) << "A of picture " << i;
}

}  // namespace

TEST_P(VpxDecoderFixture, PlanesEqualTheReferenceDecode) {
    ExpectTheReferencePictures(GetParam(), VpxDecoder::kThreadsFromPictureSize);
}

// libvpx's worker threads (VP9 rows and tiles, VP8 rows over its token partitions) on both
// streams give the single-thread pictures, bit for bit. The fixtures are small enough that the
// choice from the picture size would take one thread, so the most the decoder uses is forced.
TEST_P(VpxDecoderFixture, ThreadedDecodeEqualsTheSingleThreadReference) {
    ExpectTheReferencePictures(GetParam(), VpxDecoder::kMaxDecoderThreads);
}

INSTANTIATE_TEST_SUITE_P(Media, VpxDecoderFixture,
                         ::testing::Values(Fixture{"vp8_vorbis.webm", false}, Fixture{"vp9_vorbis.webm", false},
                                           Fixture{"vp8_alpha.webm", true}, Fixture{"vp9_alpha.webm", true},
                                           Fixture{"odd_vp8_alpha.webm", true}, Fixture{"odd_vp9.webm", false},
                                           Fixture{"vp9_444.webm", false}, Fixture{"video_only_vp9.webm", false},
                                           Fixture{"live_vp8_vorbis.webm", false},
                                           Fixture{"matroska_doctype.mkv", false},
                                           Fixture{"long_vp8_vorbis.webm", false}, Fixture{"cues_front.webm", false},
                                           Fixture{"laced_vorbis.webm", false},
                                           Fixture{"laced_ebml_vorbis.webm", false},
                                           Fixture{"vp8_opus.webm", false}),
                         [](const ::testing::TestParamInfo<Fixture>& param) { return TestName(param.param.name); });

class VpxDecoderPacingFixture : public ::testing::TestWithParam<const char*> {};

// The pacing fixtures have no plane references (their pictures only need to differ), but their
// BGRA pictures are held against the committed digests too, so that both builds are seen to
// show every video fixture alike.
TEST_P(VpxDecoderPacingFixture, BgraEqualsTheCommittedDigests) {
    MemoryBalance balance;
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath(GetParam()));
    ASSERT_FALSE(track.blocks.empty());
    DecoderRig rig(CodecOf(track));
    PushTrack(rig, track);
    std::vector<std::string> bgra;
    EXPECT_EQ(rig.TakeAll(&bgra).size(), track.blocks.size());
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    ExpectBgraDigests(GetParam(), bgra);
}

INSTANTIATE_TEST_SUITE_P(Media, VpxDecoderPacingFixture,
                         ::testing::Values("pace_24fps.webm", "pace_25fps.webm", "pace_30fps.webm", "pace_50fps.webm",
                                           "pace_60fps_vorbis.webm"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return TestName(param.param); });

// 4:2:2 has no YuvFrame layout: the first picture gives the track up as unsupported, and its
// packets are no longer taken.
TEST(VpxDecoderMedia, FourTwoTwoPicturesGiveTheTrackUp) {
    MemoryBalance balance;
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath("vp9_422.webm"));
    ASSERT_EQ(track.blocks.size(), 25u);
    DecoderRig rig(VideoCodecVP9);
    PushTrack(rig, track);
    EXPECT_TRUE(rig.TakeAll().empty());
    EXPECT_EQ(rig.decoder().GetError(), CodecUnsupported);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 1u);
    EXPECT_EQ(rig.decoder().GetDecodedCount(), 0u);
}

// The alpha stream of a VP9 track is itself VP9: a VP8 decoder refuses every one of its
// pictures, so decoding it as VP8 would drop the whole video.
TEST(VpxDecoderMedia, AlphaOfAVp9TrackIsVp9) {
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath("vp9_alpha.webm"));
    ASSERT_FALSE(track.blocks.empty());
    ReferenceDecoder vp8(vpx_codec_vp8_dx());
    ReferenceDecoder vp9(vpx_codec_vp9_dx());
    for (const auto& block : track.blocks) {
        ASSERT_TRUE(block.hasAddition);
        Planes planes;
        EXPECT_FALSE(vp8.Decode(block.addition, planes));
        EXPECT_TRUE(vp9.Decode(block.addition, planes));
    }
}
