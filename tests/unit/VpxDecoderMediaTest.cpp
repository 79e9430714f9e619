// VpxDecoder and Dav1dDecoder on the committed fixtures: every picture's planes against the MD5
// lists made from vpxdec's (AV1: Debian's dav1d tool's) output, every alpha plane against an
// independent decode of the alpha stream, and every BGRA picture against the digests the Linux
// build made once (<fixture>.bgra.md5), so that the Windows build is shown to convert to the same
// pixels. The blocks are read with the test's own minimal reader, not the module's demuxer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConvertToBgraReference.h"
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
    if (track.codecId == "V_AV1") return VideoCodecAV1;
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
                                           Fixture{"vp8_opus.webm", false}, Fixture{"vp9_422.webm", false},
                                           Fixture{"vp9_440.webm", false}, Fixture{"vp9_bt709.webm", false},
                                           Fixture{"vp9_full_range.webm", false},
                                           Fixture{"vp9_420_10bit.webm", false},
                                           Fixture{"vp9_444_12bit.webm", false}, Fixture{"vp9_gbr.webm", false},
                                           Fixture{"vp9_track_colour.webm", false},
                                           Fixture{"av1_opus.webm", false}, Fixture{"odd_av1_rav1e.webm", false},
                                           Fixture{"av1_film_grain_svt.webm", false},
                                           Fixture{"av1_bt709.webm", false}, Fixture{"av1_420_10bit.webm", false},
                                           Fixture{"av1_420_12bit.webm", false}, Fixture{"av1_444.webm", false},
                                           Fixture{"av1_422.webm", false}, Fixture{"av1_gray.webm", false}),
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

namespace {

// The MD5 of every picture the decoder hands on, converted by the exact rule
// (ConvertToBgraReference) from the planes as the decoder left them.
class ExactRuleTap : public VideoDecoderBase::PictureTap {
public:
    void OnPicture(const YuvFrame& in) override {
        VideoFrame* out = VideoFrame::Allocate(in.width, in.height);
        ASSERT_NE(out, nullptr);
        ConvertToBgraReference(in, *out);
        std::string digest = TestSupport::Md5::Of(out->pixels, static_cast<size_t>(out->PixelBytes()));
        NOXFreeWithTracking(out);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_digests.push_back(std::move(digest));
    }
    std::vector<std::string> Digests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_digests;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_digests;
};

class Av1ExactRuleFixture : public ::testing::TestWithParam<const char*> {};

}  // namespace

// 8-bit untagged AV1 pictures (BT.601, limited range: the rule in fixed point) are shown byte
// for byte as the exact rule converts dav1d's planes, from each of the three encoders.
TEST_P(Av1ExactRuleFixture, BgraEqualsTheExactRuleOnTheDecodedPlanes) {
    MemoryBalance balance;
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath(GetParam()));
    ASSERT_FALSE(track.blocks.empty());
    ExactRuleTap tap;
    DecoderRig rig(CodecOf(track), &tap);
    PushTrack(rig, track);
    std::vector<std::string> bgra;
    EXPECT_EQ(rig.TakeAll(&bgra).size(), track.blocks.size());
    EXPECT_EQ(bgra, tap.Digests());
}

INSTANTIATE_TEST_SUITE_P(Media, Av1ExactRuleFixture,
                         ::testing::Values("av1_opus.webm", "odd_av1_rav1e.webm", "av1_film_grain_svt.webm"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return TestName(param.param); });

namespace {

// av1_film_grain_svt.webm: 25 pictures 40 ms apart, key frames at 0, 10 and 20.
constexpr const char* kAv1Stretch = "av1_film_grain_svt.webm";
constexpr size_t kAv1KeyFrame = 10;

// The stretch's blocks and reference pictures.
class Dav1dDecoderMedia : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(track.blocks.size(), expected.size()); }

    MemoryBalance balance;
    const WebMVideoTrack track = WebMBlockReader::Read(MediaPath(kAv1Stretch));
    const std::vector<PictureDigest> expected = ExpectedPictures(kAv1Stretch);
};

TestBlock* Av1Block(const WebMVideoTrack& track, size_t index) {
    return Block(track.blocks[index].timestamp, track.blocks[index].frame);
}

// The timestamps of pictures first..last of the reference list.
std::vector<uint64_t> ReferenceTimes(const std::vector<PictureDigest>& expected, size_t first, size_t last) {
    std::vector<uint64_t> times;
    for (size_t i = first; i <= last; ++i) times.push_back(expected[i].timestamp);
    return times;
}

// Every picture the tap saw from `from` on equals the reference pictures from `first` on.
void ExpectReferencePlanes(const std::vector<Planes>& pictures, size_t from,
                           const std::vector<PictureDigest>& expected, size_t first) {
    ASSERT_EQ(pictures.size() - from, expected.size() - first);
    for (size_t i = from, j = first; i < pictures.size(); ++i, ++j) {
        EXPECT_EQ(pictures[i].timestamp, expected[j].timestamp) << "picture " << j;
        EXPECT_EQ(pictures[i].y, expected[j].y) << "Y of picture " << j;
        EXPECT_EQ(pictures[i].u, expected[j].u) << "U of picture " << j;
        EXPECT_EQ(pictures[i].v, expected[j].v) << "V of picture " << j;
    }
}

}  // namespace

// After a gap the pictures dav1d makes from the blocks that follow are lost to it (counted as
// corrupted) until a key frame; from there on they are the reference pictures.
TEST_F(Dav1dDecoderMedia, AfterAGapPicturesWaitForTheNextKeyFrame) {
    PlaneTap tap;
    DecoderRig rig(VideoCodecAV1, &tap);
    for (size_t i = 0; i < 5; ++i) rig.Push(Av1Block(track, i));
    rig.Push(Av1Block(track, 6)->AfterGap());  // 5 is lost in the gap
    for (size_t i = 7; i < track.blocks.size(); ++i) rig.Push(Av1Block(track, i));
    rig.FinishInput();
    std::vector<uint64_t> times = Timestamps(rig.TakeAll());
    std::vector<uint64_t> wanted = ReferenceTimes(expected, 0, 4);
    const std::vector<uint64_t> fromKey = ReferenceTimes(expected, kAv1KeyFrame, expected.size() - 1);
    wanted.insert(wanted.end(), fromKey.begin(), fromKey.end());
    EXPECT_EQ(times, wanted);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 4u);  // 6 to 9
    ExpectReferencePlanes(tap.Pictures(), 5, expected, kAv1KeyFrame);
}

// Late pictures are decoded (they are references) but not converted; the pictures after them
// are the reference pictures. Pictures from before a seek target are decoded and not counted.
TEST_F(Dav1dDecoderMedia, LatePicturesAndThoseBeforeTheTargetAreDecodedNotShown) {
    for (bool late : {true, false}) {
        SCOPED_TRACE(late ? "late" : "before the target");
        PlaneTap tap;
        DecoderRig rig(VideoCodecAV1, &tap, VideoDecoderBase::kMaxDecoderThreads);
        constexpr size_t kFirstShown = 15;
        if (late) rig.decoder().SetSkipThreshold(expected[kFirstShown].timestamp);
        for (size_t i = 0; i < track.blocks.size(); ++i) {
            TestBlock* block = Av1Block(track, i);
            rig.Push(!late && i < kFirstShown ? block->BeforeSeekTarget() : block);
        }
        rig.FinishInput();
        EXPECT_EQ(Timestamps(rig.TakeAll()), ReferenceTimes(expected, kFirstShown, expected.size() - 1));
        EXPECT_EQ(rig.decoder().GetSkippedCount(), late ? kFirstShown : 0u);
        EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
        ExpectReferencePlanes(tap.Pictures(), 0, expected, kFirstShown);
    }
}

// A seek while both queues are full and dav1d's frame threads hold pictures of later blocks:
// dav1d is flushed with the pipeline, so none of those comes out after the seek's marker, and
// the seek's pictures from its key frame on are the reference pictures.
TEST_F(Dav1dDecoderMedia, SeekDropsThePicturesInFlightInsideDav1d) {
    PlaneTap tap;
    DecoderRig rig(VideoCodecAV1, &tap, VideoDecoderBase::kMaxDecoderThreads);
    ASSERT_GT(Dav1dDecoder::FrameDelayFor(rig.decoder().GetThreadCount()), 1u);
    // Twelve pictures fill the pipeline (five in each queue, one in each stage's hand); dav1d is
    // then working on the blocks after them.
    for (size_t i = 0; i < 20; ++i) rig.Push(Av1Block(track, i));
    ASSERT_TRUE(WaitUntil([&] { return rig.output().GetCount() == 5 && rig.pictures().GetCount() == 5; }));
    rig.input.Flush();     // the parser's seek
    rig.output().Flush();  // the controller's
    rig.Push(SeekMarker(expected[kAv1KeyFrame].timestamp));
    for (size_t i = kAv1KeyFrame; i < track.blocks.size(); ++i) rig.Push(Av1Block(track, i));
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), ReferenceTimes(expected, kAv1KeyFrame, expected.size() - 1));
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    const std::vector<Planes> pictures = tap.Pictures();
    ASSERT_GE(pictures.size(), expected.size() - kAv1KeyFrame);
    ExpectReferencePlanes(pictures, pictures.size() - (expected.size() - kAv1KeyFrame), expected, kAv1KeyFrame);
}

// A new sequence header of another size (one stream after another): the pictures change size
// with it, each stream's the reference pictures, and the pools hold pictures of the new size.
TEST_F(Dav1dDecoderMedia, NewSequenceHeaderOfAnotherSizeChangesThePictureSize) {
    const char* const streams[] = {"av1_bt709.webm", kAv1Stretch};  // 96x64, then 160x120
    PlaneTap tap;
    DecoderRig rig(VideoCodecAV1, &tap);
    std::vector<PictureDigest> both;
    uint64_t offset = 0;
    for (const char* name : streams) {
        WebMVideoTrack stream = WebMBlockReader::Read(MediaPath(name));
        std::vector<PictureDigest> pictures = ExpectedPictures(name);
        for (PictureDigest& picture : pictures) picture.timestamp += offset;
        for (const auto& block : stream.blocks) rig.Push(Block(block.timestamp + offset, block.frame));
        both.insert(both.end(), pictures.begin(), pictures.end());
        offset = both.back().timestamp + kFrameNs;
    }
    rig.FinishInput();
    std::vector<Shown> shown = rig.TakeAll();
    ASSERT_EQ(shown.size(), both.size());
    EXPECT_EQ(shown.front().width, 96u);
    EXPECT_EQ(shown.back().width, 160u);
    EXPECT_EQ(shown.back().height, 120u);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    ExpectReferencePlanes(tap.Pictures(), 0, both, 0);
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

namespace {

// The colour a fixture was made in, as make-media tagged it: the matrix's Kr and Kb (none for
// GBR planes), the range and the bit depth.
struct ColourFixture {
    const char* name;
    TrackColour track;  // the Colour element, as the parser would hand it on
    YuvMatrix matrix;
    YuvRange range;
    uint32_t bitDepth;
    double kr, kb;  // 0, 0: the planes are G, B, R
};

// Keeps every picture's planes, sample by sample.
class SampleTap : public VpxDecoder::PictureTap {
public:
    struct Picture {
        YuvFrame frame;  // geometry and layout; the planes point into `planes`
        std::vector<uint32_t> planes[3];
    };

    void OnPicture(const YuvFrame& in) override {
        Picture picture{in, {}};
        const uint32_t bytes = in.layout.SampleBytes();
        const uint32_t widths[3] = {in.width, in.ChromaWidth(), in.ChromaWidth()};
        const uint32_t heights[3] = {in.height, in.ChromaHeight(), in.ChromaHeight()};
        const uint8_t* sources[3] = {in.y, in.u, in.v};
        const uint32_t strides[3] = {in.yStride, in.uvStride, in.uvStride};
        for (int plane = 0; plane < 3; ++plane)
            for (uint32_t row = 0; row < heights[plane]; ++row)
                for (uint32_t x = 0; x < widths[plane]; ++x) {
                    const uint8_t* sample = sources[plane] + size_t{row} * strides[plane] + size_t{x} * bytes;
                    picture.planes[plane].push_back(bytes == 1 ? sample[0] : uint32_t{sample[0]} | sample[1] << 8);
                }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pictures.push_back(std::move(picture));
    }
    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }

private:
    std::mutex m_mutex;
    std::vector<Picture> m_pictures;
};

// The pixel (B, G, R) of one (Y, Cb, Cr) triple in double precision, from the matrix's and the
// range's definitions, rounded to the nearest byte.
std::array<int, 3> FloatingPointPixel(const ColourFixture& colour, uint32_t y, uint32_t cb, uint32_t cr) {
    const double scale = static_cast<double>(1u << (colour.bitDepth - 8));
    const double maximum = static_cast<double>((1u << colour.bitDepth) - 1);
    const bool full = colour.range == YuvRange::Full;
    auto luma = [&](uint32_t sample) { return full ? sample / maximum : (sample - 16 * scale) / (219 * scale); };
    auto chroma = [&](uint32_t sample) {
        return full ? (sample - 128 * scale) / maximum : (sample - 128 * scale) / (224 * scale);
    };
    double blue, green, red;
    if (colour.kr == 0) {
        green = luma(y);
        blue = luma(cb);
        red = luma(cr);
    } else {
        const double lumaValue = luma(y);
        red = lumaValue + 2 * (1 - colour.kr) * chroma(cr);
        blue = lumaValue + 2 * (1 - colour.kb) * chroma(cb);
        green = (lumaValue - colour.kr * red - colour.kb * blue) / (1 - colour.kr - colour.kb);
    }
    auto toByte = [](double value) { return static_cast<int>(std::lround(std::min(std::max(value, 0.0), 1.0) * 255)); };
    return {toByte(blue), toByte(green), toByte(red)};
}

class VpxDecoderColourFixture : public ::testing::TestWithParam<ColourFixture> {};

// Every picture of each colour fixture is shown in the colour it signals: each byte at most 2
// levels, and on average under half a level, from a double-precision conversion of the planes
// the decoder made, in the matrix, range and bit depth make-media tagged the fixture with.
TEST_P(VpxDecoderColourFixture, PicturesMatchAFloatingPointConversion) {
    MemoryBalance balance;
    const ColourFixture& colour = GetParam();
    WebMVideoTrack track = WebMBlockReader::Read(MediaPath(colour.name));
    ASSERT_FALSE(track.blocks.empty());
    SampleTap tap;
    DecoderRig rig(CodecOf(track), colour.track, &tap);
    PushTrack(rig, track);
    std::vector<std::vector<uint8_t>> shown;
    while (FramePtr<VideoFrame> frame = rig.output().Pop()) {
        EXPECT_EQ(frame->matrix, colour.matrix);
        EXPECT_EQ(frame->range, colour.range);
        EXPECT_EQ(frame->layout.bitDepth, colour.bitDepth);
        shown.emplace_back(frame->pixels, frame->pixels + frame->PixelBytes());
    }
    std::vector<SampleTap::Picture> pictures = tap.Pictures();
    ASSERT_EQ(shown.size(), track.blocks.size());
    ASSERT_EQ(pictures.size(), shown.size());
    uint64_t difference = 0, bytes = 0;
    int largest = 0;
    for (size_t index = 0; index < pictures.size(); ++index) {
        const YuvFrame& frame = pictures[index].frame;
        const auto& planes = pictures[index].planes;
        for (uint32_t row = 0; row < frame.height; ++row)
            for (uint32_t x = 0; x < frame.width; ++x) {
                const size_t chroma =
                    size_t{row >> frame.layout.chromaShiftY} * frame.ChromaWidth() + (x >> frame.layout.chromaShiftX);
                const std::array<int, 3> expected = FloatingPointPixel(
                    colour, planes[0][size_t{row} * frame.width + x], planes[1][chroma], planes[2][chroma]);
                const uint8_t* pixel = &shown[index][(size_t{row} * frame.width + x) * 4];
                for (int channel = 0; channel < 3; ++channel) {
                    const int off = std::abs(pixel[channel] - expected[channel]);
                    largest = std::max(largest, off);
                    difference += static_cast<uint64_t>(off);
                    ++bytes;
                }
            }
    }
    EXPECT_LE(largest, 2);
    EXPECT_LT(static_cast<double>(difference) / static_cast<double>(bytes), 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Media, VpxDecoderColourFixture,
    ::testing::Values(
        ColourFixture{"vp9_vorbis.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        ColourFixture{"vp9_bt709.webm", {}, YuvMatrix::Bt709, YuvRange::Limited, 8, 0.2126, 0.0722},
        ColourFixture{"vp9_full_range.webm", {}, YuvMatrix::Bt601, YuvRange::Full, 8, 0.299, 0.114},
        ColourFixture{"vp9_420_10bit.webm", {}, YuvMatrix::Bt2020, YuvRange::Limited, 10, 0.2627, 0.0593},
        ColourFixture{"vp9_444_12bit.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 12, 0.299, 0.114},
        ColourFixture{"vp9_422.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        ColourFixture{"vp9_440.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        ColourFixture{"vp9_gbr.webm", {}, YuvMatrix::Rgb, YuvRange::Full, 8, 0, 0},
        // The bitstream says "unknown": the Colour element decides (MatrixCoefficients 1, Range 2).
        ColourFixture{"vp9_track_colour.webm", {1, 2}, YuvMatrix::Bt709, YuvRange::Full, 8, 0.2126, 0.0722},
        ColourFixture{"vp9_track_colour.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        // AV1: the sequence header's colour (the 8-bit untagged files are held to the exact rule).
        ColourFixture{"av1_bt709.webm", {}, YuvMatrix::Bt709, YuvRange::Limited, 8, 0.2126, 0.0722},
        ColourFixture{"av1_420_10bit.webm", {}, YuvMatrix::Bt2020, YuvRange::Limited, 10, 0.2627, 0.0593},
        ColourFixture{"av1_420_12bit.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 12, 0.299, 0.114},
        ColourFixture{"av1_444.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        ColourFixture{"av1_422.webm", {}, YuvMatrix::Bt601, YuvRange::Limited, 8, 0.299, 0.114},
        // Monochrome: neutral chroma, so every pixel is grey whatever the matrix.
        ColourFixture{"av1_gray.webm", {}, YuvMatrix::Bt601, YuvRange::Full, 8, 0.299, 0.114},
        // The sequence header leaves the matrix unspecified: the Colour element decides.
        ColourFixture{"av1_opus.webm", {1, 2}, YuvMatrix::Bt709, YuvRange::Full, 8, 0.2126, 0.0722}),
    [](const ::testing::TestParamInfo<ColourFixture>& param) {
        return TestName(param.param.name) + (param.param.track.range != 0 ? "_tagged_track" : "");
    });

}  // namespace
