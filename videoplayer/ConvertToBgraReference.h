// The planar-to-BGRA conversion written pixel by pixel, straight from its equations: the
// yardstick that the fast conversion (ConvertToBgra.h) must match byte for byte.
#pragma once

#include <cstdint>

#include "Metadata.h"

// BT.601 limited range in 16.16 fixed point: 1.164, 2.018, 0.391, 0.813 and 1.596 times 65536,
// truncated. Adding kRounding before the arithmetic shift by 16 gives the nearest integer.
namespace Bt601 {
constexpr int32_t kLuma = 76283;
constexpr int32_t kBlueFromCb = 132251;
constexpr int32_t kGreenFromCb = 25624;
constexpr int32_t kGreenFromCr = 53280;
constexpr int32_t kRedFromCr = 104595;
constexpr int32_t kRounding = 32768;
constexpr int32_t kLumaBlack = 16;
constexpr int32_t kChromaZero = 128;
constexpr int32_t kNeutralChroma = 128;  // what a pixel without a stored chroma sample reads
}  // namespace Bt601

// Stored chroma columns (rows) for a picture `size` pixels wide (high); a shift the record
// cannot describe stores none rather than shifting out of range.
inline uint32_t StoredChromaExtent(uint32_t size, uint32_t chromaShift) {
    return chromaShift < 32 ? size >> chromaShift : 0;
}

// Per-channel sums of the written bytes over a whole picture.
struct BgraSums {
    uint64_t b = 0;
    uint64_t g = 0;
    uint64_t r = 0;
    uint64_t a = 0;
};

// averageColour = mean R, G, B, A in 0..1: each sum times 1/255, then divided by the pixel
// count, in double precision. Both conversions end here, so equal sums give equal floats.
void StoreAverageColour(const BgraSums& sums, uint64_t pixelCount, float averageColour[4]);

// Fills out.pixels (BGRA8, pitch width × 4) and out.averageColour from `in`. `out` has in's
// width and height and its pixel block. Chroma sample per pixel, for chroma shift s: column
// min(x >> s, (width >> s) − 1), row min(r >> s, (height >> s) − 1); a picture without a stored
// chroma column or row (4:2:0 one pixel wide or high) reads neutral chroma. Alpha is the alpha
// plane's sample, or 255 without one.
void ConvertToBgraReference(const YuvFrame& in, VideoFrame& out);
