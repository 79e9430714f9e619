/*
 * Builds each media record as one tracked allocation: a header padded to a multiple of 64 bytes,
 * then the samples or planes its pointers lead to, so one free releases both. Each Allocate
 * returns null for a refused size as well as for failed memory, and fills in the header but not
 * the samples or pixels. Its pointer offsets must add up to what the matching BlockSize reserves.
 * Codec initialization data differs: its buffer is a separate allocation, replaced through Adopt
 * and Reset.
 */
#include "Metadata.h"

#include <cstdint>
#include <cstring>

#include "MediaLimits.h"
#include "VireMemory.h"

namespace {

// Headers are padded so that the data behind them is aligned for any sample or pixel access.
constexpr uint64_t AlignedHeader(uint64_t size) { return (size + 63) & ~uint64_t{63}; }

// The side limits come first because they keep the 64-bit product from overflowing. 16384 × 4096
// meets the byte cap exactly and passes; 16384 × 4097 is refused. Zero sides pass.
bool PictureWithinCaps(uint32_t width, uint32_t height) {
    return width <= MediaLimits::kMaxPictureDimension && height <= MediaLimits::kMaxPictureDimension &&
           uint64_t{width} * height * 4 <= MediaLimits::kMaxPictureBytes;
}

}  // namespace

CodecInitializationData& CodecInitializationData::operator=(const CodecInitializationData& other) {
    if (this == &other) return *this;
    if (other.data == nullptr) {
        Reset();
        // A source without data still hands over its size, so a null pointer does not imply size 0
        // here.
        size = other.size;
        return *this;
    }
    // Allocated before the old buffer is freed. An empty but non-null source asks for one byte, so
    // that its copy has a real buffer too.
    auto* copy = static_cast<uint8_t*>(NOXMallocWithTracking(other.size ? other.size : 1,
                                                             "CodecInitializationData/data", __FILE__, __LINE__));
    if (copy == nullptr) {
        // Nothing to copy into: the destination ends up empty rather than half-copied.
        Reset();
        return *this;
    }
    std::memcpy(copy, other.data, other.size);
    Adopt(copy, other.size);
    return *this;
}

// Takes ownership: the buffer must come from the tracked allocator and must not be the one already
// held, which is freed first.
void CodecInitializationData::Adopt(uint8_t* buffer, uint32_t bytes) {
    NOXFreeWithTracking(data);
    data = buffer;
    size = bytes;
}

void CodecInitializationData::Reset() {
    NOXFreeWithTracking(data);
    data = nullptr;
    size = 0;
}

// Widened to 64 bits before multiplying; at the caps the samples take 8192 × 255 × 2 = 4,177,920
// bytes.
uint64_t PcmFrame::BlockSize(uint32_t samples, uint32_t channels) {
    return AlignedHeader(sizeof(PcmFrame)) + uint64_t{samples} * channels * sizeof(int16_t);
}

PcmFrame* PcmFrame::Allocate(uint32_t samples, uint32_t channels) {
    if (samples > MediaLimits::kMaxPcmSamples || channels > MediaLimits::kMaxPcmChannels) return nullptr;
    void* block = NOXMallocWithTracking(static_cast<size_t>(BlockSize(samples, channels)), "PcmFrame", __FILE__,
                                        __LINE__);
    if (block == nullptr) return nullptr;
    auto* frame = static_cast<PcmFrame*>(block);
    frame->timestamp = 0;
    frame->samples = samples;
    frame->channels = channels;
    frame->data = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(block) + AlignedHeader(sizeof(PcmFrame)));
    return frame;
}

// The alpha plane takes one byte per pixel whatever the sample size. With 1920 × 1080 luma, 960 ×
// 540 chroma and one-byte samples, the planes take 3,110,400 bytes, or 5,184,000 with alpha.
uint64_t YuvFrame::BlockSize(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha) {
    const uint64_t luma = uint64_t{width} * height;
    const uint64_t chroma =
        uint64_t{ChromaExtent(width, layout.chromaShiftX)} * ChromaExtent(height, layout.chromaShiftY);
    return AlignedHeader(sizeof(YuvFrame)) + (luma + 2 * chroma) * layout.SampleBytes() + (withAlpha ? luma : 0);
}

YuvFrame* YuvFrame::Allocate(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha) {
    if (!layout.IsSupported() || !PictureWithinCaps(width, height)) return nullptr;
    uint64_t bytes = BlockSize(width, height, layout, withAlpha);
    void* block = NOXMallocWithTracking(static_cast<size_t>(bytes), "VpxDecoder::YuvFrame", __FILE__, __LINE__);
    if (block == nullptr) return nullptr;
    auto* frame = static_cast<YuvFrame*>(block);
    frame->width = width;
    frame->height = height;
    frame->layout = layout;
    frame->matrix = YuvMatrix::Bt601;
    frame->range = YuvRange::Limited;
    const uint64_t lumaBytes = uint64_t{width} * height * layout.SampleBytes();
    // Asks the frame itself, so its dimensions and layout must be set by now.
    const uint64_t chromaBytes = frame->ChromaPlaneSize();
    frame->y = static_cast<uint8_t*>(block) + AlignedHeader(sizeof(YuvFrame));
    frame->u = frame->y + lumaBytes;
    frame->v = frame->u + chromaBytes;
    frame->a = withAlpha ? frame->v + chromaBytes : nullptr;
    frame->timestamp = 0;
    frame->inputGeneration = 0;
    // Strides are in bytes, and rows follow each other without padding.
    frame->yStride = width * layout.SampleBytes();
    frame->uvStride = frame->ChromaWidth() * layout.SampleBytes();
    frame->aStride = withAlpha ? width : 0;
    frame->colourBuffer = nullptr;
    frame->alphaBuffer = nullptr;
    return frame;
}

// A marker is a bare header with no room for planes; zeroing it leaves its dimensions 0 and its
// plane pointers null.
YuvFrame* YuvFrame::AllocateFlushMarker() {
    void* block = NOXMallocWithTracking(sizeof(YuvFrame), "VpxDecoder::YuvFrame", __FILE__, __LINE__);
    if (block == nullptr) return nullptr;
    auto* frame = static_cast<YuvFrame*>(block);
    std::memset(static_cast<void*>(frame), 0, sizeof(YuvFrame));
    return frame;
}

// The pixels start on a 64-byte boundary whatever the allocator's alignment, so that the
// conversion's vector kernels can stream whole rows past the caches.
constexpr uint64_t kPixelAlignment = 64;

uint64_t VideoFrame::BlockSize(uint32_t width, uint32_t height) {
    return AlignedHeader(sizeof(VideoFrame)) + kPixelAlignment + uint64_t{width} * height * 4;
}

VideoFrame* VideoFrame::Allocate(uint32_t width, uint32_t height) {
    if (!PictureWithinCaps(width, height)) return nullptr;
    void* block = NOXMallocWithTracking(static_cast<size_t>(BlockSize(width, height)), "VideoFrame", __FILE__,
                                        __LINE__);
    if (block == nullptr) return nullptr;
    auto* frame = static_cast<VideoFrame*>(block);
    frame->width = width;
    frame->height = height;
    frame->timestamp = 0;
    frame->inputGeneration = 0;
    frame->layout = YuvLayout{};
    frame->matrix = YuvMatrix::Bt601;
    frame->range = YuvRange::Limited;
    const uintptr_t after = reinterpret_cast<uintptr_t>(block) + AlignedHeader(sizeof(VideoFrame));
    // Rounds up by at most 63 bytes, which the extra 64 in BlockSize cover: an address 16 past a
    // boundary moves on by 48. The distance from the header can therefore vary between frames.
    frame->pixels = reinterpret_cast<uint8_t*>((after + kPixelAlignment - 1) & ~uintptr_t{kPixelAlignment - 1});
    for (float& channel : frame->averageColour) channel = 0.0f;
    return frame;
}
