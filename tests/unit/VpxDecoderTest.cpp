// VpxDecoder against streams encoded here: the factory, decoding, alpha, late pictures, seek
// and flush markers, pools, teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NoxMutex.h"
#include "TestSupport.h"
#include "VpxDecoder.h"
#include "VpxDecoderTestSupport.h"

using namespace VpxTest;
using TestSupport::LiveBlocks;
using TestSupport::MemoryBalance;

namespace {

const char* const kYuvTag = "VpxDecoder::YuvFrame";
const char* const kVideoFrameTag = "VideoFrame";
const char* const kPictureBufferTag = "VpxDecoder::PictureBuffer";

std::vector<Planes> ReferenceDecode(uint32_t codec, const std::vector<Bytes>& packets) {
    ReferenceDecoder reference(DecoderInterface(codec));
    std::vector<Planes> pictures;
    for (const Bytes& packet : packets) {
        Planes planes;
        EXPECT_TRUE(reference.Decode(packet, planes));
        pictures.push_back(std::move(planes));
    }
    return pictures;
}

std::vector<uint64_t> Times(std::initializer_list<uint64_t> times) { return std::vector<uint64_t>(times); }

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The state in which both queues are full: five pictures waiting in the output, the
// conversion stage holding a sixth it cannot push, five in the picture queue.
bool BothQueuesFull(DecoderRig& rig) {
    return rig.output().GetCount() == 5 && rig.pictures().GetCount() == 5 && LiveBlocks(kVideoFrameTag) == 6;
}

}  // namespace

TEST(VpxDecoderFactory, AcceptsVp8Vp9AndAv1Only) {
    MemoryBalance balance;
    FrameQueue<IEncodedFrame> input(CountLimit{30});
    VideoMetadata metadata;
    for (uint32_t codec : {0u, 4u, 0xFFFFFFFFu}) {
        metadata.codec = codec;
        EXPECT_EQ(CreateVideoDecoder(&metadata, &input), nullptr) << codec;
    }
    metadata.codec = VideoCodecVP8;
    EXPECT_EQ(CreateVideoDecoder(nullptr, &input), nullptr);
    EXPECT_EQ(CreateVideoDecoder(&metadata, nullptr), nullptr);

    const struct {
        uint32_t codec;
        std::string decoder;  // its class
    } made[] = {{VideoCodecVP8, "VpxDecoder"}, {VideoCodecVP9, "VpxDecoder"}, {VideoCodecAV1, "Dav1dDecoder"}};
    for (const auto& c : made) {
        metadata.codec = c.codec;
        IVideoDecoder* decoder = CreateVideoDecoder(&metadata, &input);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(LiveBlocks(("CreateVideoDecoder/" + c.decoder).c_str()), 1u);
        EXPECT_EQ(decoder->GetError(), CodecErrorNone);
        ASSERT_NE(decoder->GetFrameQueue(), nullptr);
        EXPECT_EQ(decoder->GetFrameQueue()->GetCount(), 0u);
        EXPECT_TRUE(WaitUntil([&] {
            auto zones = VireRuntime::Zones();
            return Contains(zones, c.decoder + "::DecodeThread") && Contains(zones, c.decoder + "::ConvertThread");
        }));
        decoder->GetFrameQueue()->Finish();
        input.Finish();
        NoxDeleteTracked(decoder);
        input.Flush();
        auto mutexes = VireRuntime::Mutexes();
        EXPECT_NE(std::find(mutexes.begin(), mutexes.end(), std::make_pair(c.decoder, std::string("m_poolMutex"))),
                  mutexes.end());
    }
}

// One libvpx thread per 1080p30 worth of pixels a second, rounded up, within the cores and the
// cap; a track without a rate taken at 60 pictures a second; none besides the caller's for a
// machine that does not say its cores. VP8 leaves two cores to the conversion stage.
TEST(VpxDecoder, ThreadCountFollowsThePixelRateAndTheCores) {
    struct Case {
        uint32_t codec;  // a VideoCodec
        uint32_t width, height;
        double fps;  // 0: the track states no rate
        uint32_t cores, threads;
    };
    const uint32_t vp8 = VideoCodecVP8, vp9 = VideoCodecVP9;
    const Case cases[] = {
        {vp9, 0, 0, 30, 16, 1},          {vp9, 640, 360, 0, 16, 1},       {vp9, 1280, 720, 30, 16, 1},
        {vp9, 1920, 1080, 30, 16, 1},    {vp9, 1920, 1080, 25, 16, 1},    {vp9, 1920, 1080, 30.5, 16, 2},
        {vp9, 1920, 1080, 60, 16, 2},    {vp9, 1920, 1080, 0, 16, 2},     {vp9, 1920, 1080, 60, 1, 1},
        {vp9, 1920, 1080, 60, 0, 1},     {vp9, 3840, 2160, 30, 16, 4},    {vp9, 3840, 2160, 60, 16, 8},
        {vp9, 3840, 2160, 30, 3, 3},     {vp9, 7680, 4320, 60, 64, 8},    {vp9, 65535, 65535, 1e9, 64, 8},
        {vp8, 3840, 2160, 60, 16, 8},    {vp8, 3840, 2160, 60, 8, 6},     {vp8, 3840, 2160, 60, 4, 2},
        {vp8, 3840, 2160, 60, 3, 1},     {vp8, 3840, 2160, 60, 0, 1},     {vp8, 1920, 1080, 30, 16, 1},
    };
    for (const Case& c : cases) {
        const uint64_t interval = c.fps == 0 ? 0 : static_cast<uint64_t>(1e9 / c.fps);
        EXPECT_EQ(VpxDecoder::DecoderThreadsFor(c.codec, c.width, c.height, interval, c.cores), c.threads)
            << (c.codec == vp8 ? "VP8 " : "VP9 ") << c.width << "x" << c.height << " at " << c.fps << " fps on "
            << c.cores << " cores";
    }
}

TEST(VpxDecoderFactory, RefusesWhenTheDecoderCannotBeAllocated) {
    MemoryBalance balance;
    FrameQueue<IEncodedFrame> input(CountLimit{30});
    VideoMetadata metadata;
    metadata.codec = VideoCodecVP9;
    VireRuntime::FailAllocations("CreateVideoDecoder/VpxDecoder", 1);
    EXPECT_EQ(CreateVideoDecoder(&metadata, &input), nullptr);
}

TEST(VpxDecoder, UnsupportedCodecReportsItAndStartsNothing) {
    MemoryBalance balance;
    FrameQueue<IEncodedFrame> input(CountLimit{30});
    VideoMetadata metadata;
    metadata.codec = 7;
    VpxDecoder decoder(&metadata, &input);
    EXPECT_EQ(decoder.GetError(), CodecUnsupported);
}

// A thread that cannot start leaves an error and closed queues, never a consumer waiting for
// pictures or a teardown waiting for a thread.
TEST(VpxDecoder, FailedThreadStartIsReportedAndNothingWaits) {
    MemoryBalance balance;
    for (uint32_t failures : {1u, 2u}) {
        FrameQueue<IEncodedFrame> input(CountLimit{30});
        VideoMetadata metadata;
        metadata.codec = VideoCodecVP8;
        VireRuntime::FailAllocations("NoxThread::params", failures);
        IVideoDecoder* decoder = CreateVideoDecoder(&metadata, &input);
        VireRuntime::FailAllocations("NoxThread::params", 0);
        ASSERT_NE(decoder, nullptr);
        EXPECT_EQ(decoder->GetError(), CodecThreadStartFailed);
        EXPECT_TRUE(decoder->GetFrameQueue()->IsFinished());
        EXPECT_TRUE(input.IsClosed());  // the reader discards the track's packets
        {
            HangGuard guard("popping from a decoder without threads");
            EXPECT_FALSE(decoder->GetFrameQueue()->Pop());
        }
        HangGuard guard("destroying a decoder without threads");
        NoxDeleteTracked(decoder);
    }
}

struct Geometry {
    uint32_t codec;
    uint32_t width;
    uint32_t height;
};

class VpxDecoderGeometry : public ::testing::TestWithParam<Geometry> {};

// Every picture reaches the output in order with its block's time, and its planes are those of
// an independent decode: odd sizes, one-pixel pictures and both codecs.
TEST_P(VpxDecoderGeometry, DecodesEveryPictureAsAPlainDecodeDoes) {
    MemoryBalance balance;
    const Geometry geometry = GetParam();
    TestEncoder encoder(geometry.codec, geometry.width, geometry.height);
    std::vector<Bytes> packets = encoder.EncodeRun(6);
    std::vector<Planes> expected = ReferenceDecode(geometry.codec, packets);
    PlaneTap tap;
    DecoderRig rig(geometry.codec, &tap);
    rig.PushRun(packets, 1000);
    rig.FinishInput();
    std::vector<Shown> shown = rig.TakeAll();
    ASSERT_EQ(shown.size(), packets.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].timestamp, 1000 + i * kFrameNs);
        EXPECT_EQ(shown[i].width, geometry.width);
        EXPECT_EQ(shown[i].height, geometry.height);
    }
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), expected.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i].SameImage(expected[i])) << "picture " << i;
        EXPECT_FALSE(pictures[i].hasAlpha);
    }
    EXPECT_EQ(rig.decoder().GetDecodedCount(), packets.size());
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    EXPECT_EQ(rig.decoder().GetSkippedCount(), 0u);
    EXPECT_TRUE(rig.pictures().IsFinished());
    EXPECT_TRUE(rig.output().IsFinished());
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxDecoderGeometry,
                         ::testing::Values(Geometry{VideoCodecVP8, 32, 16}, Geometry{VideoCodecVP8, 33, 17},
                                           Geometry{VideoCodecVP8, 1, 5}, Geometry{VideoCodecVP9, 48, 32},
                                           Geometry{VideoCodecVP9, 35, 9}, Geometry{VideoCodecVP9, 1, 1},
                                           Geometry{VideoCodecVP9, 2, 1}),
                         [](const ::testing::TestParamInfo<Geometry>& param) {
                             return std::string(CodecName(param.param.codec)) + "_" +
                                    std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
                         });

TEST(VpxDecoder, ThreePicturesOfOneBlockShareItsTime) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP8, 16, 16);
    std::vector<Bytes> packets = encoder.EncodeRun(3);
    std::vector<Planes> expected = ReferenceDecode(VideoCodecVP8, packets);
    PlaneTap tap;
    DecoderRig rig(VideoCodecVP8, &tap);
    rig.Push(Block(80000000, packets));
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({80000000, 80000000, 80000000}));
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(pictures[i].SameImage(expected[i])) << i;
}

// Broken data costs the pictures it carries and nothing else: each is counted, and the next
// key frame decodes.
TEST(VpxDecoder, CorruptPicturesAreCountedAndDecodingGoesOn) {
    MemoryBalance balance;
    for (uint32_t codec : {uint32_t{VideoCodecVP8}, uint32_t{VideoCodecVP9}}) {
        TestEncoder encoder(codec, 24, 16);
        Bytes key = encoder.Encode(0, true);
        std::vector<Bytes> broken = {Bytes(40, 0x00), Bytes(3, 0xFF), Bytes{}, Bytes(key.begin(), key.begin() + 5)};
        Bytes noise(300);
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 73 + 41);
        broken.push_back(noise);
        DecoderRig rig(codec);
        for (size_t i = 0; i < broken.size(); ++i) rig.Push(Block(i, broken[i]));
        rig.Push(Block(100, key));
        rig.FinishInput();
        std::vector<Shown> shown = rig.TakeAll();
        ASSERT_FALSE(shown.empty()) << codec;
        EXPECT_EQ(shown.back().timestamp, 100u);
        EXPECT_GE(rig.decoder().GetErrorCount(), 3u) << codec;
    }
}

// After a gap in the input (damaged data skipped) the inter pictures up to the next key frame
// would build on pictures that never came: they are discarded and counted as lost, and decoding
// starts afresh at the key frame.
TEST(VpxDecoder, AfterAGapInterPicturesWaitForTheNextKeyFrame) {
    MemoryBalance balance;
    for (uint32_t codec : {uint32_t{VideoCodecVP8}, uint32_t{VideoCodecVP9}}) {
        SCOPED_TRACE(codec);
        TestEncoder encoder(codec, 24, 16);
        std::vector<Bytes> packets;
        for (uint32_t i = 0; i < 8; ++i) packets.push_back(encoder.Encode(i, i == 0 || i == 5));
        DecoderRig rig(codec);
        for (size_t i : {0, 1}) rig.Push(Block(i * kFrameNs, packets[i]));
        rig.Push(Block(3 * kFrameNs, packets[3])->AfterGap());  // 2 is lost in the gap
        for (size_t i : {4, 5, 6, 7}) rig.Push(Block(i * kFrameNs, packets[i]));
        rig.FinishInput();
        std::vector<uint64_t> times;
        for (const Shown& picture : rig.TakeAll()) times.push_back(picture.timestamp / kFrameNs);
        EXPECT_EQ(times, (std::vector<uint64_t>{0, 1, 5, 6, 7}));
        EXPECT_EQ(rig.decoder().GetErrorCount(), 2u);  // 3 and 4
    }
}

struct LateCase {
    const char* name;
    bool keyFrame;
    uint64_t behind;  // ns before the threshold
    bool shown;
};

class VpxDecoderLatePicture : public ::testing::TestWithParam<std::tuple<uint32_t, LateCase>> {};

// The decode stage's late check: only a key frame at most 10 ms late is still shown.
TEST_P(VpxDecoderLatePicture, IsShownOnlyWhenAKeyFrameAtMostTenMillisecondsLate) {
    MemoryBalance balance;
    const uint32_t codec = std::get<0>(GetParam());
    const LateCase& late = std::get<1>(GetParam());
    constexpr uint64_t kThreshold = 1000000000;
    TestEncoder encoder(codec, 16, 16);
    Bytes first = encoder.Encode(0, true);
    Bytes second = encoder.Encode(1, late.keyFrame);
    DecoderRig rig(codec);
    rig.decoder().SetSkipThreshold(kThreshold);
    rig.Push(Block(kThreshold, first));
    rig.Push(Block(kThreshold - late.behind, second));
    rig.FinishInput();
    std::vector<uint64_t> expected = {kThreshold};
    if (late.shown) expected.push_back(kThreshold - late.behind);
    EXPECT_EQ(Timestamps(rig.TakeAll()), expected) << late.name;
    EXPECT_EQ(rig.decoder().GetSkippedCount(), late.shown ? 0u : 1u) << late.name;
    EXPECT_EQ(rig.decoder().GetDecodedCount(), expected.size()) << late.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpxDecoderLatePicture,
    ::testing::Combine(::testing::Values(uint32_t{VideoCodecVP8}, uint32_t{VideoCodecVP9}),
                       ::testing::Values(LateCase{"key frame exactly 10 ms late", true, 10000000, true},
                                         LateCase{"key frame 10 ms and 1 ns late", true, 10000001, false},
                                         LateCase{"inter frame 1 ns late", false, 1, false},
                                         LateCase{"inter frame on the threshold", false, 0, true})),
    [](const ::testing::TestParamInfo<std::tuple<uint32_t, LateCase>>& param) {
        return TestName(std::string(CodecName(std::get<0>(param.param))) + " " + std::get<1>(param.param).name);
    });

// A block before the seek target keeps the decoder's references but shows nothing, and it
// clears the threshold, so that the pictures from the target on are not taken for late ones.
TEST(VpxDecoder, PictureBeforeTheSeekTargetIsDecodedNotShownNotCounted) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP9, 32, 16);
    std::vector<Bytes> packets = encoder.EncodeRun(2);
    std::vector<Planes> expected = ReferenceDecode(VideoCodecVP9, packets);
    PlaneTap tap;
    DecoderRig rig(VideoCodecVP9, &tap);
    rig.decoder().SetSkipThreshold(10000000000);
    rig.Push(Block(0, packets[0])->BeforeSeekTarget());
    rig.Push(Block(kFrameNs, packets[1]));
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kFrameNs}));
    EXPECT_EQ(rig.decoder().GetSkippedCount(), 0u);
    EXPECT_EQ(rig.decoder().GetDecodedCount(), 1u);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(pictures[0].SameImage(expected[1]));
}

// The conversion stage drops a late picture only while a newer one waits behind it: the last
// picture is converted however late it is.
TEST(VpxDecoder, ConversionDropsALatePictureOnlyWithAnotherBehindIt) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP8, 16, 16);
    DecoderRig rig(VideoCodecVP8);
    rig.PushRun(encoder.EncodeRun(11));
    ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig) && rig.decoder().GetDecodedCount() == 11; }));
    // Pictures 0 to 5 have passed the check; 6 to 10 wait in the picture queue.
    rig.decoder().SetSkipThreshold(~uint64_t{0});
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()),
              Times({0, kFrameNs, 2 * kFrameNs, 3 * kFrameNs, 4 * kFrameNs, 5 * kFrameNs, 10 * kFrameNs}));
    EXPECT_EQ(rig.decoder().GetSkippedCount(), 4u);
}

// A seek while both queues are full: the decode stage empties both and leaves the flush marker
// alone in the picture queue; the conversion stage empties the output once more when it takes
// the marker, which removes the picture it was holding. Nothing from before the seek is shown.
TEST(VpxDecoder, SeekMarkerWithBothQueuesFullLeavesNothingFromBeforeTheSeek) {
    MemoryBalance balance;
    constexpr uint64_t kTarget = 100000000000;
    for (int round = 0; round < 10; ++round) {
        TestEncoder encoder(VideoCodecVP8, 16, 16);
        std::vector<Bytes> before = encoder.EncodeRun(12);
        std::vector<Bytes> after = encoder.EncodeRun(3, 50);
        DecoderRig rig(VideoCodecVP8);
        rig.PushRun(before);
        ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig) && rig.input.GetCount() == 0; }));
        Gate gate;
        rig.Push(SeekMarker(kTarget));
        rig.Push(Block(kTarget, after[0])->OnFirstLook(gate.Hook()));
        rig.output().Flush();  // the controller's part of a seek
        ASSERT_TRUE(gate.WaitReached());
        FrameQueue<YuvFrame>& pictures = rig.pictures();
        {
            ScopedLock lock(pictures.GetMutex());
            EXPECT_LE(pictures.GetCount(), 1u);
            if (pictures.GetCount() == 1) {
                EXPECT_TRUE(pictures.Peek(0)->IsFlushMarker());
            }
        }
        EXPECT_TRUE(WaitUntil([&] { return pictures.GetCount() == 0 && rig.output().GetCount() == 0; }));
        EXPECT_FALSE(rig.output().IsFinished());
        gate.Open();
        for (size_t i = 1; i < after.size(); ++i) rig.Push(Block(kTarget + i * kFrameNs, after[i]));
        rig.FinishInput();
        EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kTarget, kTarget + kFrameNs, kTarget + 2 * kFrameNs}));
    }
}

// Input that ended is not the end of the decoder: a seek refills the input, and decoding
// starts again from the target.
TEST(VpxDecoder, SeekAfterTheInputEndedDecodesAgainFromTheTarget) {
    MemoryBalance balance;
    constexpr uint64_t kTarget = 2000000000;
    TestEncoder encoder(VideoCodecVP9, 32, 16);
    std::vector<Bytes> first = encoder.EncodeRun(4);
    std::vector<Bytes> second = encoder.EncodeRun(3, 20);
    std::vector<Planes> expected = ReferenceDecode(VideoCodecVP9, second);
    PlaneTap tap;
    DecoderRig rig(VideoCodecVP9, &tap);
    rig.PushRun(first);
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), 4u);
    EXPECT_TRUE(rig.output().IsFinished());

    rig.input.Flush();     // the parser's seek
    rig.output().Flush();  // the controller's
    // Until the seek's marker comes, the end of the input before it is not passed on again:
    // the controller would take a finished, empty output for the end of the media.
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
    EXPECT_FALSE(rig.output().IsFinished());
    rig.Push(SeekMarker(kTarget));
    rig.PushRun(second, kTarget);
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kTarget, kTarget + kFrameNs, kTarget + 2 * kFrameNs}));
    EXPECT_TRUE(rig.output().IsFinished());
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 7u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(pictures[4 + i].SameImage(expected[i])) << i;
}

// In loop mode a stream none of whose blocks decodes is replayed without end. After the pass under
// way and two whole ones without a decoded picture the decoder ends its output, as at the end of
// the input, and takes no more until a seek, after which it decodes again.
TEST(VpxDecoder, ALoopThatYieldsNoPictureEndsUntilASeek) {
    MemoryBalance balance;
    constexpr uint64_t kPass = 1000000000;
    TestEncoder encoder(VideoCodecVP8, 24, 16);
    const Bytes key = encoder.Encode(0, true);
    DecoderRig rig(VideoCodecVP8);
    for (uint64_t pass = 0; pass < 4; ++pass)
        for (uint64_t i = 0; i < 3; ++i) rig.Push(Block(pass * kPass + i * kFrameNs, Bytes(40, 0x00))->InLoopPass(pass * kPass));
    ASSERT_TRUE(WaitUntil([&] { return rig.output().IsFinished(); }));
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
    EXPECT_EQ(rig.decoder().GetErrorCount(), 9u);  // three passes tried
    EXPECT_EQ(rig.input.GetCount(), 2u);           // the rest of the fourth waits

    rig.input.Flush();     // the parser's seek
    rig.output().Flush();  // the controller's
    rig.Push(SeekMarker(5 * kPass));
    rig.Push(Block(5 * kPass, key)->InLoopPass(5 * kPass));
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({5 * kPass}));
}

// The controller discards the output's stale pictures after the parser's seek; pictures the
// decoder has already made from the seek's blocks by then stay.
TEST(VpxDecoder, DiscardAfterASeekKeepsThePicturesMadeFromTheSeek) {
    MemoryBalance balance;
    constexpr uint64_t kTarget = 2000000000;
    TestEncoder encoder(VideoCodecVP9, 32, 16);
    DecoderRig rig(VideoCodecVP9);
    rig.PushRun(encoder.EncodeRun(2));
    ASSERT_TRUE(WaitUntil([&] { return rig.output().GetCount() == 2; }));
    rig.input.Flush();  // the parser's seek, and the seek's blocks, decoded at once
    rig.Push(SeekMarker(kTarget));
    rig.PushRun(encoder.EncodeRun(2, 20), kTarget);
    ASSERT_TRUE(WaitUntil([&] {
        ScopedLock lock(rig.output().GetMutex());
        return rig.output().GetCount() == 2 && rig.output().Peek(0)->timestamp == kTarget;
    }));
    rig.decoder().DiscardPicturesFromBeforeSeek();  // the controller's part, late
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kTarget, kTarget + kFrameNs}));
}

// A seek beyond the end brings no block and no marker, only the end of the input: the output
// ends too, so that playback is over rather than waiting for pictures.
TEST(VpxDecoder, SeekThatBringsOnlyTheEndFinishesTheOutput) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP8, 16, 16);
    DecoderRig rig(VideoCodecVP8);
    rig.PushRun(encoder.EncodeRun(3));
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), 3u);
    rig.input.Flush();
    rig.output().Flush();
    rig.FinishInput();
    EXPECT_TRUE(rig.TakeAll().empty());  // returns once the output is finished again
}

class VpxDecoderSeekUnderWay : public ::testing::TestWithParam<bool> {};

// The parser empties the input at a seek before its marker can follow, while the pictures of
// earlier blocks still fill both stages. None of them reaches the output in the meantime, and
// after the marker (or, should it go missing, the first block after the seek) only pictures
// from the target on are shown.
TEST_P(VpxDecoderSeekUnderWay, NothingFromBeforeTheSeekReachesTheOutput) {
    MemoryBalance balance;
    const bool withMarker = GetParam();
    constexpr uint64_t kTarget = 100000000000;
    TestEncoder encoder(VideoCodecVP8, 16, 16);
    std::vector<Bytes> before = encoder.EncodeRun(12);
    std::vector<Bytes> after = encoder.EncodeRun(3, 50);
    PlaneTap tap;
    DecoderRig rig(VideoCodecVP8, &tap);
    rig.PushRun(before);
    ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig) && rig.input.GetCount() == 0; }));
    rig.input.Flush();     // the parser's seek
    rig.output().Flush();  // the controller's
    // Every picture still on its way comes past the conversion stage's tap and is dropped; the
    // block the decode stage may still have been working on at the flush is abandoned there.
    ASSERT_TRUE(WaitUntil([&] { return tap.Pictures().size() + 1 >= before.size() && rig.pictures().GetCount() == 0; }));
    EXPECT_EQ(rig.output().GetCount(), 0u);
    EXPECT_FALSE(rig.output().IsFinished());
    if (withMarker) rig.Push(SeekMarker(kTarget));
    rig.PushRun(after, kTarget);
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kTarget, kTarget + kFrameNs, kTarget + 2 * kFrameNs}));
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Markers, VpxDecoderSeekUnderWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "WithMarker" : "MarkerMissing");
                         });

// After a change of size no pooled picture of the old size survives: the pools hold only
// pictures of the new geometry.
TEST(VpxDecoder, ResolutionChangeFreesPooledPicturesOfTheOldSize) {
    MemoryBalance balance;
    TestEncoder small(VideoCodecVP8, 32, 16);
    TestEncoder large(VideoCodecVP8, 48, 24);
    DecoderRig rig(VideoCodecVP8);
    // Every picture of the old size is in use when the size changes, so that they come back to
    // the pools in among the first pictures of the new size.
    rig.PushRun(small.EncodeRun(12));
    ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig) && LiveBlocks(kYuvTag) == 7; }));
    rig.PushRun(large.EncodeRun(12), 12 * kFrameNs);
    rig.FinishInput();
    std::vector<Shown> shown = rig.TakeAll();
    ASSERT_EQ(shown.size(), 24u);
    EXPECT_EQ(shown[11].width, 32u);
    EXPECT_EQ(shown[12].width, 48u);
    auto yuv = VireRuntime::MemoryOfTag(kYuvTag);
    auto bgra = VireRuntime::MemoryOfTag(kVideoFrameTag);
    EXPECT_EQ(yuv.liveBytes, yuv.liveBlocks * YuvFrame::BlockSize(48, 24, YuvLayout{}, false));
    EXPECT_EQ(bgra.liveBytes, bgra.liveBlocks * VideoFrame::BlockSize(48, 24));
}

struct SteadyStateCase {
    uint32_t codec;
    uint64_t planarBlockBytes;  // each planar picture's block
    bool inPictureBuffers;      // the planes lie in the decoder's picture buffers
};

class VpxDecoderSteadyState : public ::testing::TestWithParam<SteadyStateCase> {};

// Steady state: pictures are allocated only until the pipeline is full (7 planar: 5 queued, one
// being filled, one being converted; 6 BGRA: 5 queued, one being converted), never after that.
// VP8 pictures are copied into planar blocks; VP9 pictures stay in the picture buffers that
// libvpx decoded them into (a bounded pool), and their records hold no planes.
TEST_P(VpxDecoderSteadyState, AllocatesNoPictures) {
    MemoryBalance balance;
    const SteadyStateCase steady = GetParam();
    constexpr size_t kTotal = 60;
    TestEncoder encoder(steady.codec, 32, 16);
    DecoderRig rig(steady.codec);
    rig.PushRun(encoder.EncodeRun(kTotal));
    rig.FinishInput();
    ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig) && LiveBlocks(kYuvTag) == 7; }));
    const uint64_t buffers = LiveBlocks(kPictureBufferTag);
    if (steady.inPictureBuffers) {
        EXPECT_GT(buffers, 0u);
        EXPECT_LE(buffers, PictureBufferPool::kCapacity);
    } else {
        EXPECT_EQ(buffers, 0u);
    }
    // Picture buffers may still be added while libvpx's references settle, within the bound.
    for (const char* tag : {kYuvTag, kVideoFrameTag}) VireRuntime::FailAllocations(tag, 1000);
    size_t taken = 0;
    {
        HangGuard guard("consuming the pictures");
        for (;;) {
            // Taken and given back under the queue's lock, so that the consumer never holds a
            // picture while the conversion stage looks for a free one.
            ScopedLock lock(rig.output().GetMutex());
            FramePtr<VideoFrame> frame = rig.output().TakeFront();
            if (frame) {
                ++taken;
                continue;
            }
            if (rig.output().IsFinished()) break;
            lock.Unlock();
            NoxThreadSleep(0);
        }
    }
    for (const char* tag : {kYuvTag, kVideoFrameTag}) VireRuntime::FailAllocations(tag, 0);
    EXPECT_EQ(taken, kTotal);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
    EXPECT_EQ(LiveBlocks(kYuvTag), 7u);
    EXPECT_EQ(VireRuntime::MemoryOfTag(kYuvTag).liveBytes, 7 * steady.planarBlockBytes);
    EXPECT_EQ(LiveBlocks(kVideoFrameTag), 6u);
    EXPECT_LE(LiveBlocks(kPictureBufferTag), steady.inPictureBuffers ? PictureBufferPool::kCapacity : 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxDecoderSteadyState,
                         ::testing::Values(SteadyStateCase{VideoCodecVP8, YuvFrame::BlockSize(32, 16, YuvLayout{}, false), false},
                                           SteadyStateCase{VideoCodecVP9, sizeof(YuvFrame), true}),
                         [](const ::testing::TestParamInfo<SteadyStateCase>& param) {
                             return param.param.codec == VideoCodecVP8 ? "Vp8Copied" : "Vp9InPictureBuffers";
                         });

// A failed picture allocation loses that picture only.
TEST(VpxDecoder, FailedPictureAllocationsLoseOnlyThosePictures) {
    MemoryBalance balance;
    for (const char* tag : {kYuvTag, kVideoFrameTag}) {
        TestEncoder encoder(VideoCodecVP8, 16, 16);
        std::vector<Bytes> packets = encoder.EncodeRun(4);
        DecoderRig rig(VideoCodecVP8);
        VireRuntime::FailAllocations(tag, 1);
        rig.PushRun(packets);
        rig.FinishInput();
        EXPECT_EQ(Timestamps(rig.TakeAll()), Times({kFrameNs, 2 * kFrameNs, 3 * kFrameNs})) << tag;
        EXPECT_EQ(rig.decoder().GetErrorCount(), 1u) << tag;
        VireRuntime::FailAllocations(tag, 0);
    }
}

// Sizes are checked in 64 bits before anything is allocated; nothing wraps.
TEST(VpxDecoder, PictureSizesBeyondTheCapsAreRefused) {
    MemoryBalance balance;
    DecoderRig rig(VideoCodecVP8);
    struct Size {
        uint32_t width, height;
    };
    for (Size size : {Size{0, 16}, Size{16, 0}, Size{16385, 16}, Size{16, 16385}, Size{16384, 16384},
                      Size{65536, 65536}, Size{0xFFFFFFFF, 0xFFFFFFFF}, Size{0x80000000, 2}}) {
        EXPECT_EQ(rig.decoder().AcquireYuvFrame(size.width, size.height, YuvLayout{}, true), nullptr) << size.width;
        EXPECT_EQ(rig.decoder().AcquireVideoFrame(size.width, size.height), nullptr) << size.width;
    }
    EXPECT_EQ(rig.decoder().AcquireYuvFrame(16, 16, YuvLayout{2, 2, 8}, false), nullptr);
    EXPECT_EQ(rig.decoder().AcquireYuvFrame(16, 16, YuvLayout{1, 1, 9}, false), nullptr);
}

struct FormatCase {
    const char* name;
    TestEncoder::Format format;
    bool shown;
    YuvLayout layout;
};

class VpxDecoderFormat : public ::testing::TestWithParam<FormatCase> {};

// Every layout VP9 codes, at 8, 10 and 12 bits, is shown with its planes as libvpx decoded them
// (an odd size keeps its last chroma column and row).
TEST_P(VpxDecoderFormat, EveryLayoutAndDepthIsShown) {
    MemoryBalance balance;
    const FormatCase& format = GetParam();
    if (format.format.bitDepth > 8 && !TestEncoder::HighBitDepthAvailable()) GTEST_SKIP() << "no high bit depth";
    TestEncoder encoder(VideoCodecVP9, 21, 13, format.format);
    std::vector<Bytes> packets = encoder.EncodeRun(3);
    PlaneTap tap;
    DecoderRig rig(VideoCodecVP9, &tap);
    rig.PushRun(packets);
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), format.shown ? 3u : 0u) << format.name;
    EXPECT_EQ(rig.decoder().GetErrorCount(), format.shown ? 0u : 1u) << format.name;
    EXPECT_EQ(rig.decoder().GetError(), format.shown ? CodecErrorNone : CodecUnsupported) << format.name;
    if (format.shown) {
        std::vector<Planes> expected = ReferenceDecode(VideoCodecVP9, packets);
        std::vector<Planes> pictures = tap.Pictures();
        ASSERT_EQ(pictures.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(pictures[i].SameImage(expected[i])) << i;
        EXPECT_EQ(pictures[0].layout, format.layout);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, VpxDecoderFormat,
                         ::testing::Values(FormatCase{"4:4:4", {VPX_IMG_FMT_I444, 1, 8}, true, {0, 0, 8}},
                                           FormatCase{"4:2:2", {VPX_IMG_FMT_I422, 1, 8}, true, {1, 0, 8}},
                                           FormatCase{"4:4:0", {VPX_IMG_FMT_I440, 1, 8}, true, {0, 1, 8}},
                                           FormatCase{"4:2:0 10-bit", {VPX_IMG_FMT_I42016, 2, 10}, true, {1, 1, 10}},
                                           FormatCase{"4:4:4 12-bit", {VPX_IMG_FMT_I44416, 3, 12}, true, {0, 0, 12}}),
                         [](const ::testing::TestParamInfo<FormatCase>& param) { return TestName(param.param.name); });

// A colour stream and an alpha stream of one size, and a decoder whose pictures are tapped.
class VpxDecoderAlpha : public ::testing::TestWithParam<uint32_t> {
protected:
    static constexpr uint32_t kWidth = 24;
    static constexpr uint32_t kHeight = 16;

    MemoryBalance balance;
    const uint32_t codec = GetParam();
    TestEncoder colour{codec, kWidth, kHeight};
    TestEncoder alpha{codec, kWidth, kHeight};
    PlaneTap tap;
    DecoderRig rig{codec, &tap};
};

// The first picture decides: with an addition, every picture has an alpha plane decoded from
// its addition, with the track's own codec; opaque where a picture brings no usable alpha.
TEST_P(VpxDecoderAlpha, AlphaPlaneComesFromTheAdditionOrIsOpaque) {
    TestEncoder otherSize(codec, kWidth - 8, kHeight);
    std::vector<Bytes> colourPackets = colour.EncodeRun(5);
    std::vector<Bytes> alphaPackets = alpha.EncodeRun(3, 100);
    std::vector<Planes> expectedAlpha = ReferenceDecode(codec, alphaPackets);
    for (size_t i = 0; i < 3; ++i) rig.Push(Block(i * kFrameNs, colourPackets[i])->WithAddition(alphaPackets[i]));
    rig.Push(Block(3 * kFrameNs, colourPackets[3]));  // no addition
    rig.Push(Block(4 * kFrameNs, colourPackets[4])->WithAddition(otherSize.Encode(0, true)));
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), 5u);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(pictures[i].hasAlpha) << i;
        EXPECT_EQ(pictures[i].a, expectedAlpha[i].y) << i;
    }
    const Bytes opaquePlane(kWidth * kHeight, 255);
    const std::string opaque = TestSupport::Md5::Of(opaquePlane.data(), opaquePlane.size());
    for (size_t i = 3; i < 5; ++i) {
        ASSERT_TRUE(pictures[i].hasAlpha) << i;
        EXPECT_EQ(pictures[i].a, opaque) << i;
    }
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
}

// Without an addition on the first picture, additions that come later are ignored.
TEST_P(VpxDecoderAlpha, FirstPictureWithoutAdditionMeansNoAlphaForGood) {
    std::vector<Bytes> colourPackets = colour.EncodeRun(3);
    rig.Push(Block(0, colourPackets[0]));
    rig.Push(Block(kFrameNs, colourPackets[1])->WithAddition(alpha.Encode(0, true)));
    rig.Push(Block(2 * kFrameNs, colourPackets[2])->WithAddition(alpha.Encode(1, false)));
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), 3u);
    for (const Planes& picture : tap.Pictures()) EXPECT_FALSE(picture.hasAlpha);
    EXPECT_EQ(rig.decoder().GetErrorCount(), 0u);
}

// A broken alpha picture costs its main picture (counted), but the main stream is still
// decoded, so the pictures after it are intact.
TEST_P(VpxDecoderAlpha, BrokenAlphaDropsItsPictureButKeepsTheMainStreamIntact) {
    std::vector<Bytes> colourPackets = colour.EncodeRun(3);
    std::vector<Planes> expected = ReferenceDecode(codec, colourPackets);
    rig.Push(Block(0, colourPackets[0])->WithAddition(alpha.Encode(0, true)));
    rig.Push(Block(kFrameNs, colourPackets[1])->WithAddition(Bytes(40, 0x00)));
    rig.Push(Block(2 * kFrameNs, colourPackets[2])->WithAddition(alpha.Encode(2, true)));
    rig.FinishInput();
    EXPECT_EQ(Timestamps(rig.TakeAll()), Times({0, 2 * kFrameNs}));
    EXPECT_EQ(rig.decoder().GetErrorCount(), 1u);
    std::vector<Planes> pictures = tap.Pictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_TRUE(pictures[1].SameImage(expected[2]));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxDecoderAlpha, ::testing::Values(uint32_t{VideoCodecVP8}, uint32_t{VideoCodecVP9}),
                         [](const ::testing::TestParamInfo<uint32_t>& param) { return CodecName(param.param); });

// Teardown while both queues are full and every thread is blocked returns at once.
TEST(VpxDecoder, TeardownWithFullQueuesReturnsPromptly) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP9, 16, 16);
    DecoderRig rig(VideoCodecVP9);
    rig.PushRun(encoder.EncodeRun(20));
    ASSERT_TRUE(WaitUntil([&] { return BothQueuesFull(rig); }));
    rig.Destroy();  // guarded against a hang
}

// Teardown once the input has ended and both stages idle returns at once too.
TEST(VpxDecoder, TeardownAfterTheInputEndedReturnsPromptly) {
    MemoryBalance balance;
    TestEncoder encoder(VideoCodecVP8, 16, 16);
    DecoderRig rig(VideoCodecVP8);
    rig.PushRun(encoder.EncodeRun(3));
    rig.FinishInput();
    EXPECT_EQ(rig.TakeAll().size(), 3u);
    EXPECT_TRUE(rig.pictures().IsFinished());
    rig.Destroy();
}
