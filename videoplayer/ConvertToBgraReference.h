// The planar-to-BGRA conversion written pixel by pixel, straight from its equations: the
// yardstick that the fast conversion (ConvertToBgra.h) must match byte for byte.
#pragma once

#include <cstdint>

#include "Metadata.h"

// BT.601 limited range in 16.16 fixed point: 1.164, 2.018, 0.391, 0.813 and 1.596 times 65536,
// truncated. Adding kRounding before the arithmetic shift by 16 gives the nearest integer.
// Unsignalled pictures are converted with exactly these.
namespace Bt601 {
constexpr int32_t kLuma = 76283;
constexpr int32_t kBlueFromCb = 132251;
constexpr int32_t kGreenFromCb = 25624;
constexpr int32_t kGreenFromCr = 53280;
constexpr int32_t kRedFromCr = 104595;
constexpr int32_t kRounding = 32768;
constexpr int32_t kLumaBlack = 16;
constexpr int32_t kChromaZero = 128;
}  // namespace Bt601

// One picture's conversion in fixed point. Channel c (0 blue, 1 green, 2 red) is
//   (luma[c] × (Y − lumaBlack) + fromCb[c] × (Cb − chromaZero) + fromCr[c] × (Cr − chromaZero)
//    + rounding) >> shift
// clamped to a byte, with every sample above maxSample read as maxSample. For Y'CbCr the three
// luma terms are equal; for Rgb pictures (planes G, B, R) each channel reads its own plane.
struct BgraCoefficients {
    int32_t luma[3];
    int32_t fromCb[3];
    int32_t fromCr[3];
    int32_t lumaBlack;
    int32_t chromaZero;
    uint32_t shift;     // 16 + bitDepth − 8: the equations scaled to the bit depth
    int32_t rounding;   // half of 1 << shift
    int32_t maxSample;  // (1 << bitDepth) − 1
};

// The coefficients of a matrix, range and bit depth (8, 10 or 12). BT.601 limited range takes
// Bt601's constants at every depth; the others are derived from the matrix's Kr and Kb and the
// range's scale, each times 65536 truncated, as Bt601's are.
BgraCoefficients BgraCoefficientsFor(YuvMatrix matrix, YuvRange range, uint32_t bitDepth);
inline BgraCoefficients BgraCoefficientsOf(const YuvFrame& in) {
    return BgraCoefficientsFor(in.matrix, in.range, in.layout.bitDepth);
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
// width and height and its pixel block. Pixel (x, y) takes chroma sample
// (x >> chromaShiftX, y >> chromaShiftY). Alpha is the alpha plane's sample, or 255 without one.
void ConvertToBgraReference(const YuvFrame& in, VideoFrame& out);
