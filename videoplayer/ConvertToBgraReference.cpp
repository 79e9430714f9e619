/*
 * Converts a planar YUV picture to packed BGRA one pixel at a time and derives its average colour.
 * Each pixel goes through 32-bit fixed-point sums, a shift and a clamp, and the clamped bytes feed
 * both the output and the running sums. After the last row the sums become the average.
 */
#include "ConvertToBgraReference.h"

#include <algorithm>
#include <cstddef>

namespace {

uint8_t ClampToByte(int32_t value) {
    if (value < 0) return 0;
    if (value > 255) return 255;
    return static_cast<uint8_t>(value);
}

}  // namespace

void StoreAverageColour(const BgraSums& sums, uint64_t pixelCount, float averageColour[4]) {
    // An empty picture gets an all-zero average, since 0 / 0 below would give NaN.
    if (pixelCount == 0) {
        std::fill(averageColour, averageColour + 4, 0.0f);
        return;
    }
    constexpr double kByteToUnit = 1.0 / 255.0;
    const auto count = static_cast<double>(pixelCount);
    const uint64_t rgba[4] = {sums.r, sums.g, sums.b, sums.a};
    for (int channel = 0; channel < 4; ++channel)
        averageColour[channel] = static_cast<float>(static_cast<double>(rgba[channel]) * kByteToUnit / count);
}

void ConvertToBgraReference(const YuvFrame& in, VideoFrame& out) {
    using namespace Bt601;
    const uint32_t width = in.width;
    const uint32_t height = in.height;
    const uint32_t shift = in.chromaShift;
    const uint32_t chromaWidth = StoredChromaExtent(width, shift);
    const uint32_t chromaHeight = StoredChromaExtent(height, shift);
    // Guards the "- 1" below: a 4:2:0 picture one pixel wide has chromaWidth 0, which would wrap
    // to the largest uint32_t. It also keeps a shift of 32 or more from being evaluated.
    const bool hasChroma = chromaWidth > 0 && chromaHeight > 0;

    BgraSums sums;
    uint8_t* pixel = out.pixels;
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t column = 0; column < width; ++column) {
            const size_t lumaIndex = size_t{row} * in.yStride + column;
            int32_t cb = kNeutralChroma;
            int32_t cr = kNeutralChroma;
            if (hasChroma) {
                // The min matters for odd sizes: width 5 at shift 1 stores 2 columns, so column 4
                // gives 2 and reuses sample 1.
                const uint32_t chromaColumn = std::min(column >> shift, chromaWidth - 1);
                const uint32_t chromaRow = std::min(row >> shift, chromaHeight - 1);
                const size_t chromaIndex = size_t{chromaRow} * in.uvStride + chromaColumn;
                cb = in.u[chromaIndex];
                cr = in.v[chromaIndex];
            }
            // Right shifts of negative values are arithmetic (floor) on every supported compiler.
            const int32_t luma = kLuma * (in.y[lumaIndex] - kLumaBlack);
            // With neutral chroma, Y = 235 gives (76283 × 219 + 32768) >> 16 = 255, while Y = 255
            // gives 278 and needs the clamp.
            const int32_t blue = (luma + kBlueFromCb * (cb - kChromaZero) + kRounding) >> 16;
            const int32_t green =
                (luma - kGreenFromCb * (cb - kChromaZero) - kGreenFromCr * (cr - kChromaZero) + kRounding) >> 16;
            const int32_t red = (luma + kRedFromCr * (cr - kChromaZero) + kRounding) >> 16;

            pixel[0] = ClampToByte(blue);
            pixel[1] = ClampToByte(green);
            pixel[2] = ClampToByte(red);
            pixel[3] = in.a != nullptr ? in.a[size_t{row} * in.aStride + column] : 255;
            sums.b += pixel[0];
            sums.g += pixel[1];
            sums.r += pixel[2];
            sums.a += pixel[3];
            pixel += 4;
        }
    }
    StoreAverageColour(sums, uint64_t{width} * height, out.averageColour);
}
