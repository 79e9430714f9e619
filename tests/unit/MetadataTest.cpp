/*
 * Checks the records that hold codec setup bytes and media frames: copies that own their bytes,
 * frames laid out in one block, and null results when a size or an allocation is refused. Setup
 * bytes come from TrackedBytes and pass to a record through Adopt, while frames are given back by
 * the test itself with NOXFreeWithTracking. Each test declares its MemoryBalance first, so it is
 * destroyed after every record declared below it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "MediaLimits.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "TestSupport.h"

namespace {

// The terminating zero is not copied, so the length given to Adopt must be the text's own: 6 for
// "vorbis".
uint8_t* TrackedBytes(const char* text) {
    auto size = static_cast<uint32_t>(std::strlen(text));
    auto* bytes = static_cast<uint8_t*>(NOXMallocWithTracking(size, "PopulateAudioMetadata/data", __FILE__, __LINE__));
    std::memcpy(bytes, text, size);
    return bytes;
}

TEST(CodecInitializationData, CopyIsDeepAndTagged) {
    TestSupport::MemoryBalance balance;
    CodecInitializationData source;
    source.Adopt(TrackedBytes("vorbis"), 6);
    {
        CodecInitializationData copy = source;
        ASSERT_NE(copy.data, nullptr);
        EXPECT_NE(copy.data, source.data);
        EXPECT_EQ(copy.size, 6u);
        EXPECT_EQ(std::memcmp(copy.data, "vorbis", 6), 0);
        // The source's buffer carries the tag from TrackedBytes, so only the copy's buffer is
        // counted here. The count of 0 after the scope shows that the record's destructor frees
        // it.
        EXPECT_EQ(TestSupport::LiveBlocks("CodecInitializationData/data"), 1u);
    }
    EXPECT_EQ(TestSupport::LiveBlocks("CodecInitializationData/data"), 0u);
}

TEST(CodecInitializationData, NullSourceEmptiesTheDestination) {
    TestSupport::MemoryBalance balance;
    CodecInitializationData destination;
    destination.Adopt(TrackedBytes("abc"), 3);
    CodecInitializationData empty;
    destination = empty;
    EXPECT_EQ(destination.data, nullptr);
    EXPECT_EQ(destination.size, 0u);
}

TEST(CodecInitializationData, SelfAssignmentKeepsTheBuffer) {
    TestSupport::MemoryBalance balance;
    CodecInitializationData record;
    record.Adopt(TrackedBytes("abc"), 3);
    uint8_t* before = record.data;
    CodecInitializationData& alias = record;
    // Freeing the old buffer before copying would read released memory here, so the same pointer
    // has to survive.
    record = alias;
    EXPECT_EQ(record.data, before);
    EXPECT_EQ(record.size, 3u);
}

TEST(CodecInitializationData, FailedCopyLeavesAnEmptyRecord) {
    TestSupport::MemoryBalance balance;
    CodecInitializationData source;
    source.Adopt(TrackedBytes("abc"), 3);
    CodecInitializationData destination;
    // Armed after the source has its bytes and for the copy's tag only, so the refusal hits the
    // deep copy. The size must drop to 0 with the pointer, or a reader would take 3 bytes from
    // null.
    VireRuntime::FailAllocations("CodecInitializationData/data", 1);
    destination = source;
    EXPECT_EQ(destination.data, nullptr);
    EXPECT_EQ(destination.size, 0u);
}

TEST(AudioMetadata, CopiesIntegersAndDeepCopiesEntries) {
    TestSupport::MemoryBalance balance;
    AudioMetadata source;
    source.codec = 1;
    source.channels = 2;
    source.bitDepth = 16;
    source.sampleRate = 44100;
    // Entry 1 stays empty between two filled ones, so a copy that stopped at the first empty entry
    // would lose "setup".
    source.codecData[0].Adopt(TrackedBytes("id"), 2);
    source.codecData[2].Adopt(TrackedBytes("setup"), 5);
    AudioMetadata copy = source;
    EXPECT_EQ(copy.sampleRate, 44100u);
    EXPECT_EQ(copy.channels, 2u);
    EXPECT_NE(copy.codecData[0].data, source.codecData[0].data);
    EXPECT_EQ(copy.codecData[1].data, nullptr);
    EXPECT_EQ(copy.codecData[2].size, 5u);
}

TEST(FrameRecords, AreSingleTaggedBlocksWithDataBehindTheHeader) {
    TestSupport::MemoryBalance balance;
    PcmFrame* pcm = PcmFrame::Allocate(4096, 2);
    ASSERT_NE(pcm, nullptr);
    EXPECT_GT(reinterpret_cast<uint8_t*>(pcm->data), reinterpret_cast<uint8_t*>(pcm));
    EXPECT_EQ(VireRuntime::MemoryOfTag("PcmFrame").liveBytes, PcmFrame::BlockSize(4096, 2));
    NOXFreeWithTracking(pcm);

    YuvFrame* yuv = YuvFrame::Allocate(5, 3, YuvLayout{}, true);
    ASSERT_NE(yuv, nullptr);
    // At one byte a sample luma takes 5 × 3 = 15 bytes, and the planes follow each other without
    // gaps.
    EXPECT_EQ(yuv->u - yuv->y, 15);
    EXPECT_EQ(yuv->v - yuv->u, 6);  // 3 × 2 samples: the decoder's half-covered column and row kept
    EXPECT_EQ(yuv->a - yuv->v, 6);
    EXPECT_EQ(yuv->uvStride, 3u);
    EXPECT_EQ(TestSupport::LiveBlocks("VpxDecoder::YuvFrame"), 1u);
    NOXFreeWithTracking(yuv);

    // 10-bit 4:2:2: two bytes a sample, chroma 3 × 3.
    yuv = YuvFrame::Allocate(5, 3, YuvLayout{1, 0, 10}, false);
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(yuv->u - yuv->y, 30);
    EXPECT_EQ(yuv->v - yuv->u, 18);
    // Strides count bytes, not samples: 5 × 2 = 10 for luma and 3 × 2 = 6 for chroma, which over 3
    // rows gives the 30 and 18 above.
    EXPECT_EQ(yuv->yStride, 10u);
    EXPECT_EQ(yuv->uvStride, 6u);
    EXPECT_EQ(yuv->a, nullptr);
    NOXFreeWithTracking(yuv);

    YuvFrame* marker = YuvFrame::AllocateFlushMarker();
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(marker->IsFlushMarker());
    NOXFreeWithTracking(marker);

    VideoFrame* picture = VideoFrame::Allocate(3, 2);
    ASSERT_NE(picture, nullptr);
    // Four bytes a pixel: 3 × 2 × 4 = 24.
    EXPECT_EQ(picture->PixelBytes(), 24u);
    // The conversion streams whole rows only into pixels on a vector boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(picture->pixels) % 64, 0u);
    EXPECT_EQ(TestSupport::LiveBlocks("VideoFrame"), 1u);
    NOXFreeWithTracking(picture);
}

TEST(FrameRecords, SizesBeyondTheCapsAreRefusedWithoutWrapping) {
    TestSupport::MemoryBalance balance;
    EXPECT_EQ(VideoFrame::Allocate(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(VideoFrame::Allocate(MediaLimits::kMaxPictureDimension + 1, 1), nullptr);
    // In 32 bits 65536 × 65536 wraps to 0, which would pass for a tiny frame.
    EXPECT_EQ(YuvFrame::Allocate(65536, 65536, YuvLayout{}, true), nullptr);
    // The picture is small, so it is the layout, with chroma shifts of 2, that gets refused.
    EXPECT_EQ(YuvFrame::Allocate(16, 16, YuvLayout{2, 2, 8}, false), nullptr);
    EXPECT_EQ(PcmFrame::Allocate(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
}

TEST(FrameRecords, RefusedAllocationGivesNull) {
    TestSupport::MemoryBalance balance;
    // Only one allocation is refused, so the second call shows that a failure leaves nothing
    // behind that blocks the next frame.
    VireRuntime::FailAllocations("VideoFrame", 1);
    EXPECT_EQ(VideoFrame::Allocate(4, 4), nullptr);
    VideoFrame* next = VideoFrame::Allocate(4, 4);
    EXPECT_NE(next, nullptr);
    NOXFreeWithTracking(next);
}

}  // namespace
