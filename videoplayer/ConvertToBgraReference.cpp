/*
 * Derives fixed-point coefficients from a picture's matrix, range and bit depth, then applies them
 * one pixel at a time in 32-bit integers. Each sample has its black or zero level subtracted, and
 * the weighted sum is rounded, shifted and clamped to a byte. The clamped bytes are summed as they
 * are written, and the average colour is made from those sums after the last row.
 */
#include "ConvertToBgraReference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

uint8_t ClampToByte(int32_t value) {
    if (value < 0) return 0;
    if (value > 255) return 255;
    return static_cast<uint8_t>(value);
}

struct LumaWeights {
    double kr, kb;
};

LumaWeights WeightsOf(YuvMatrix matrix) {
    switch (matrix) {
        case YuvMatrix::Bt709: return {0.2126, 0.0722};
        case YuvMatrix::Bt2020: return {0.2627, 0.0593};
        case YuvMatrix::Smpte240: return {0.212, 0.087};
        case YuvMatrix::Bt601:
        // Rgb has no luma weights; BgraCoefficientsFor returns before asking for them.
        case YuvMatrix::Rgb: break;
    }
    return {0.299, 0.114};
}

// value × 65536, truncated; the small allowance keeps whole products (1.0 × 65536) whole.
int32_t Fixed(double value) { return static_cast<int32_t>(std::floor(value * 65536.0 + 1e-7)); }

}  // namespace

BgraCoefficients BgraCoefficientsFor(YuvMatrix matrix, YuvRange range, uint32_t bitDepth) {
    const uint32_t extraBits = bitDepth > 8 ? bitDepth - 8 : 0;
    BgraCoefficients c{};
    // Coefficients stay scaled by 65536 at every depth, and the shift also removes the extra
    // sample bits. At 10 bits: shift 18, rounding 131072, maxSample 1023, limited-range black 64
    // and chroma zero 512.
    c.shift = 16 + extraBits;
    c.rounding = int32_t{1} << (c.shift - 1);
    c.maxSample = (int32_t{1} << (8 + extraBits)) - 1;
    const bool limited = range == YuvRange::Limited;
    c.lumaBlack = limited ? Bt601::kLumaBlack << extraBits : 0;
    c.chromaZero = matrix == YuvMatrix::Rgb ? c.lumaBlack : Bt601::kChromaZero << extraBits;
    // Deriving these instead would change the output: 255/219 × 65536 truncates to 76309, not
    // kLuma's 76283.
    if (matrix == YuvMatrix::Bt601 && limited) {
        using namespace Bt601;
        c.luma[0] = c.luma[1] = c.luma[2] = kLuma;
        c.fromCb[0] = kBlueFromCb;
        c.fromCb[1] = -kGreenFromCb;
        c.fromCr[1] = -kGreenFromCr;
        c.fromCr[2] = kRedFromCr;
        return c;
    }
    // Limited range spans 219 (luma) and 224 (chroma) steps of 2^extraBits; full range all
    // 2^bitDepth − 1 of them. The scale takes either to the 255 steps of a byte.
    const double fullScale = 255.0 * static_cast<double>(1u << extraBits) / static_cast<double>(c.maxSample);
    const double lumaScale = limited ? 255.0 / 219.0 : fullScale;
    const double chromaScale = limited ? 255.0 / 224.0 : fullScale;
    if (matrix == YuvMatrix::Rgb) {
        // The Y plane feeds green, u blue and v red; the other terms stay zero from the
        // initialisation.
        c.luma[1] = c.fromCb[0] = c.fromCr[2] = Fixed(lumaScale);
        return c;
    }
    const LumaWeights w = WeightsOf(matrix);
    const double kg = 1.0 - w.kr - w.kb;
    c.luma[0] = c.luma[1] = c.luma[2] = Fixed(lumaScale);
    c.fromCb[0] = Fixed(2.0 * (1.0 - w.kb) * chromaScale);
    // Negated after Fixed, because its floor would round a negative value away from zero.
    c.fromCb[1] = -Fixed(2.0 * w.kb * (1.0 - w.kb) / kg * chromaScale);
    c.fromCr[1] = -Fixed(2.0 * w.kr * (1.0 - w.kr) / kg * chromaScale);
    c.fromCr[2] = Fixed(2.0 * (1.0 - w.kr) * chromaScale);
    return c;
}

void StoreAverageColour(const BgraSums& sums, uint64_t pixelCount, float averageColour[4]) {
    // An empty picture would otherwise divide zero by zero and store NaN.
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

namespace {

// Sample `index` of a plane row: one byte, or a 16-bit word in the machine's order.
int32_t SampleAt(const uint8_t* row, size_t index, uint32_t sampleBytes, int32_t maxSample) {
    if (sampleBytes == 1) return row[index];
    uint16_t word;
    std::memcpy(&word, row + 2 * index, sizeof word);
    // The cap also keeps the 32-bit products in range: 65535 × 76283 is about 5.0 × 10^9, past
    // int32_t.
    return std::min<int32_t>(word, maxSample);
}

}  // namespace

void ConvertToBgraReference(const YuvFrame& in, VideoFrame& out) {
    const BgraCoefficients c = BgraCoefficientsOf(in);
    const uint32_t bytes = in.layout.SampleBytes();
    BgraSums sums;
    // Advances 4 bytes a pixel and never skips at a row's end, so rows must be packed without
    // padding.
    uint8_t* pixel = out.pixels;
    for (uint32_t row = 0; row < in.height; ++row) {
        const uint8_t* lumaRow = in.y + size_t{row} * in.yStride;
        const size_t chromaRow = size_t{row >> in.layout.chromaShiftY} * in.uvStride;
        for (uint32_t column = 0; column < in.width; ++column) {
            const size_t chromaColumn = column >> in.layout.chromaShiftX;
            const int32_t y = SampleAt(lumaRow, column, bytes, c.maxSample) - c.lumaBlack;
            const int32_t cb = SampleAt(in.u + chromaRow, chromaColumn, bytes, c.maxSample) - c.chromaZero;
            const int32_t cr = SampleAt(in.v + chromaRow, chromaColumn, bytes, c.maxSample) - c.chromaZero;
            for (int channel = 0; channel < 3; ++channel) {
                // Right shifts of negative values are arithmetic (floor) on every supported compiler.
                const int32_t value = c.luma[channel] * y + c.fromCb[channel] * cb + c.fromCr[channel] * cr;
                // BT.601 limited with neutral chroma: Y 235 gives (219 × 76283 + 32768) >> 16 =
                // 255. Y 16 with Cb 0 gives −258 for blue, clamped to 0.
                pixel[channel] = ClampToByte((value + c.rounding) >> c.shift);
            }
            // Alpha is one byte a pixel at every bit depth, copied without range scaling.
            pixel[3] = in.a != nullptr ? in.a[size_t{row} * in.aStride + column] : 255;
            sums.b += pixel[0];
            sums.g += pixel[1];
            sums.r += pixel[2];
            sums.a += pixel[3];
            pixel += 4;
        }
    }
    StoreAverageColour(sums, uint64_t{in.width} * in.height, out.averageColour);
}
