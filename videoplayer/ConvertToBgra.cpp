#include "ConvertToBgra.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ConvertToBgraKernels.h"
#include "ConvertToBgraReference.h"

// The AVX2 kernel exists on x86 builds unless the build defines VP_BGRA_AVX2 as 0.
#if !defined(VP_BGRA_AVX2)
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define VP_BGRA_AVX2 1
#else
#define VP_BGRA_AVX2 0
#endif
#endif

#if VP_BGRA_AVX2
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// MSVC compiles AVX2 intrinsics anywhere; only the run-time check guards their use.
#define VP_AVX2_FUNCTION
#define VP_AVX2_INLINE __forceinline
#else
// Only these functions are compiled for AVX2, so the rest of the module runs on any x86 CPU.
#define VP_AVX2_FUNCTION __attribute__((target("avx2")))
#define VP_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#endif
#endif

namespace BgraKernels {

namespace {

bool FitsWord(int32_t value) { return value >= -32768 && value <= 32767; }

// The offset that folds the black level, the chroma zero and the rounding of a channel into Q.
int32_t QOffset(const BgraCoefficients& c, int channel) {
    return c.rounding - c.luma[channel] * c.lumaBlack - (c.fromCb[channel] + c.fromCr[channel]) * c.chromaZero;
}

}  // namespace

bool VectorTermsFor(const BgraCoefficients& c, VectorTerms* terms) {
    const int32_t fraction = c.luma[0] - 65536;
    if (c.shift != 16 || c.luma[1] != c.luma[0] || c.luma[2] != c.luma[0] || fraction < 0 || fraction > 65535)
        return false;
    if (c.fromCr[0] != 0 || c.fromCb[2] != 0) return false;
    const int32_t bluePart = c.fromCb[0] - 2 * 65536;
    const bool greenTakesCr = FitsWord(c.fromCr[1] + 65536);
    const int32_t greenPart = greenTakesCr ? c.fromCr[1] + 65536 : c.fromCr[1];
    const uint32_t redShift = FitsWord(c.fromCr[2] - 2 * 65536) ? 1 : 0;
    const int32_t redPart = c.fromCr[2] - (int32_t{65536} << redShift);
    if (!FitsWord(bluePart) || !FitsWord(c.fromCb[1]) || !FitsWord(greenPart) || !FitsWord(redPart)) return false;
    VectorTerms made{};
    made.blueParts = RepeatWordPair(bluePart, 0);
    made.greenParts = RepeatWordPair(c.fromCb[1], greenPart);
    made.redParts = RepeatWordPair(0, redPart);
    made.blueOffset = RepeatDword(static_cast<uint32_t>(QOffset(c, 0)));
    made.greenOffset = RepeatDword(static_cast<uint32_t>(QOffset(c, 1)));
    made.redOffset = RepeatDword(static_cast<uint32_t>(QOffset(c, 2)));
    made.greenCrMask = RepeatDword(greenTakesCr ? 0xFFFFFFFFu : 0u);
    made.redCrShift.bytes[0] = static_cast<uint8_t>(redShift);
    made.lumaFractions = RepeatWord(fraction);
    *terms = made;
    return true;
}

}  // namespace BgraKernels

namespace {

using namespace BgraKernels;

ChromaRow ChromaRowFor(const YuvFrame& in, uint32_t row) {
    const size_t start = size_t{row >> in.layout.chromaShiftY} * in.uvStride;
    return {in.u + start, in.v + start, in.layout.chromaShiftX};
}

uint8_t ClampToByte(int32_t value) { return static_cast<uint8_t>(std::min(std::max(value, 0), 255)); }

// One plane sample: a byte, or a 16-bit word in the machine's order read as at most maxSample.
template <typename Sample>
int32_t SampleAt(const uint8_t* row, uint32_t index, int32_t maxSample) {
    if constexpr (sizeof(Sample) == 1) {
        (void)maxSample;
        return row[index];
    } else {
        Sample word;
        std::memcpy(&word, row + sizeof(Sample) * size_t{index}, sizeof word);
        return std::min<int32_t>(word, maxSample);
    }
}

// Pixels [begin, end) of one row in 32-bit integers, branch-free, with the black level and the
// chroma zero folded into one constant per channel. The whole row on CPUs without a vector
// kernel and for the layouts the vector kernels do not take, the columns a vector step cannot
// cover elsewhere.
template <typename Sample, bool kHasAlpha>
void ConvertSpanPortable(const uint8_t* y, const uint8_t* a, const ChromaRow& chroma, const BgraCoefficients& c,
                         uint32_t begin, uint32_t end, uint8_t* out, BgraSums& sums) {
    int32_t offsets[3];
    for (int channel = 0; channel < 3; ++channel)
        offsets[channel] = c.rounding - c.luma[channel] * c.lumaBlack -
                           (c.fromCb[channel] + c.fromCr[channel]) * c.chromaZero;
    uint64_t channelSums[4] = {0, 0, 0, 0};
    for (uint32_t x = begin; x < end; ++x) {
        const uint32_t sample = x >> chroma.shift;
        const int32_t luma = SampleAt<Sample>(y, x, c.maxSample);
        const int32_t cb = SampleAt<Sample>(chroma.u, sample, c.maxSample);
        const int32_t cr = SampleAt<Sample>(chroma.v, sample, c.maxSample);
        uint8_t* pixel = out + 4 * size_t{x};
        for (int channel = 0; channel < 3; ++channel) {
            pixel[channel] = ClampToByte(
                (c.luma[channel] * luma + c.fromCb[channel] * cb + c.fromCr[channel] * cr + offsets[channel]) >>
                c.shift);
            channelSums[channel] += pixel[channel];
        }
        pixel[3] = kHasAlpha ? a[x] : 255;
        channelSums[3] += pixel[3];
    }
    sums.b += channelSums[0];
    sums.g += channelSums[1];
    sums.r += channelSums[2];
    sums.a += channelSums[3];
}

#if VP_BGRA_AVX2

bool CpuHasAvx2() {
#if defined(_MSC_VER) && !defined(__clang__)
    int registers[4];
    __cpuid(registers, 0);
    if (registers[0] < 7) return false;
    __cpuid(registers, 1);
    const bool osSavesYmm = (registers[2] & (1 << 27)) != 0 && (registers[2] & (1 << 28)) != 0 && (_xgetbv(0) & 6) == 6;
    if (!osSavesYmm) return false;
    __cpuidex(registers, 7, 0);
    return (registers[1] & (1 << 5)) != 0;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#endif
}

// The AVX2 kernel: the 16-bit arithmetic of ConvertToBgraKernels.h, 16 pixels a vector.

// Vector constants as plain data (no code runs to make them, whatever the CPU), which the
// instructions read from memory instead of rebuilding them in registers on every step
// (VectorConstant, ConvertToBgraKernels.h). The conversion's coefficients come in VectorTerms.
// A byte shuffle, one pattern per 128-bit half.
constexpr VectorConstant Shuffle(const std::array<uint8_t, 16>& low, const std::array<uint8_t, 16>& high) {
    VectorConstant constant{};
    for (int index = 0; index < 16; ++index) {
        constant.bytes[index] = low[index];
        constant.bytes[16 + index] = high[index];
    }
    return constant;
}

constexpr uint8_t Z = 0x80;  // in a shuffle: write a zero byte
// One vector step converts 16 pixels, held in 16-bit lanes in the order 0-3, 8-11 | 4-7, 12-15
// so that the final byte interleave, which works within each 128-bit half, stores them in order.
constexpr VectorConstant kStepOrder =
    Shuffle({0, Z, 1, Z, 2, Z, 3, Z, 8, Z, 9, Z, 10, Z, 11, Z}, {4, Z, 5, Z, 6, Z, 7, Z, 12, Z, 13, Z, 14, Z, 15, Z});
// The upper and the lower 16 bits of each 32-bit lane, each written to two neighbouring words.
constexpr VectorConstant kHighTwice = Shuffle({2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15},
                                              {2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15});
constexpr VectorConstant kLowTwice =
    Shuffle({0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13}, {0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13});
constexpr VectorConstant kUpperWords = RepeatDword(0xFFFF0000u);
constexpr VectorConstant kLowerWords = RepeatDword(0x0000FFFFu);
constexpr VectorConstant kCarryBiasInDwords = RepeatDword(0x7FFF);
constexpr VectorConstant kCarryBiasInWords = RepeatWord(0x7FFF);
constexpr VectorConstant kSignBits = RepeatWord(0x8000);
constexpr VectorConstant kOpaque = RepeatWord(255);

VP_AVX2_INLINE __m256i Load(const VectorConstant& constant) {
    __m256i value = _mm256_load_si256(reinterpret_cast<const __m256i*>(constant.bytes));
#if defined(__GNUC__)
    // Left transparent, GCC rebuilds each constant from an immediate on every use, which costs
    // more than the whole step; opaque, it stays in a register or is read from memory.
    __asm__("" : "+x"(value));
#endif
    return value;
}

VP_AVX2_INLINE __m256i SpreadToStepOrder(__m128i bytes) {
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), Load(kStepOrder));
}

VP_AVX2_INLINE __m256i LoadStep(const uint8_t* bytes) {
    return SpreadToStepOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// Q of each channel, in 32-bit lanes, from (Cb, Cr) pairs of 16-bit samples.
struct ChannelQ {
    __m256i blue, green, red;
};

VP_AVX2_INLINE __m256i LoadTerm(const VectorConstant& constant) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(constant.bytes));
}

VP_AVX2_INLINE ChannelQ ChromaSums(__m256i cbcr, const VectorTerms& terms) {
    const __m256i cbHigh = _mm256_slli_epi32(cbcr, 16);                // Cb × 65536
    const __m256i crHigh = _mm256_and_si256(cbcr, Load(kUpperWords));  // Cr × 65536
    const __m128i redShift = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(terms.redCrShift.bytes));
    ChannelQ q;
    q.blue = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(cbcr, LoadTerm(terms.blueParts)), _mm256_slli_epi32(cbHigh, 1)),
        LoadTerm(terms.blueOffset));
    q.green = _mm256_add_epi32(_mm256_sub_epi32(_mm256_madd_epi16(cbcr, LoadTerm(terms.greenParts)),
                                                _mm256_and_si256(crHigh, LoadTerm(terms.greenCrMask))),
                               LoadTerm(terms.greenOffset));
    q.red = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(cbcr, LoadTerm(terms.redParts)), _mm256_sll_epi32(crHigh, redShift)),
        LoadTerm(terms.redOffset));
    return q;
}

// The chroma side of one step, per pixel in step order: hi(Q), and lo(Q) as the carry limit
// lo(Q) ^ 0x7FFF. The carry happens when r + lo(Q) ≥ 65536, that is when r > 65535 − lo(Q)
// unsigned, which with both sides biased by 0x8000 is a signed 16-bit comparison.
struct ChromaTerms {
    __m256i blueHigh, greenHigh, redHigh;
    __m256i blueLimit, greenLimit, redLimit;
};

// 4:2:0: 8 samples, each shared by two neighbouring pixels. Spread into step order the (Cb, Cr)
// pairs land as samples 0, 1, 4, 5 | 2, 3, 6, 7, which duplicated cover pixels 0-3, 8-11 | 4-7, 12-15.
VP_AVX2_INLINE ChromaTerms ChromaTerms420(const uint8_t* u, const uint8_t* v, const VectorTerms& terms) {
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
    const ChannelQ q = ChromaSums(SpreadToStepOrder(_mm_unpacklo_epi8(cb, cr)), terms);
    const __m256i bias = Load(kCarryBiasInDwords);
    return {_mm256_shuffle_epi8(q.blue, Load(kHighTwice)),
            _mm256_shuffle_epi8(q.green, Load(kHighTwice)),
            _mm256_shuffle_epi8(q.red, Load(kHighTwice)),
            _mm256_shuffle_epi8(_mm256_xor_si256(q.blue, bias), Load(kLowTwice)),
            _mm256_shuffle_epi8(_mm256_xor_si256(q.green, bias), Load(kLowTwice)),
            _mm256_shuffle_epi8(_mm256_xor_si256(q.red, bias), Load(kLowTwice))};
}

// hi(Q) of pixels 0-3 | 4-7 in `first` and 8-11 | 12-15 in `second`, in step order.
VP_AVX2_INLINE __m256i HighHalves(__m256i first, __m256i second) {
    return _mm256_packs_epi32(_mm256_srai_epi32(first, 16), _mm256_srai_epi32(second, 16));
}

VP_AVX2_INLINE __m256i CarryLimits(__m256i first, __m256i second) {
    return _mm256_xor_si256(
        _mm256_packus_epi32(_mm256_and_si256(first, Load(kLowerWords)), _mm256_and_si256(second, Load(kLowerWords))),
        Load(kCarryBiasInWords));
}

// 4:4:4: a sample of its own for each of the 16 pixels.
VP_AVX2_INLINE ChromaTerms ChromaTerms444(const uint8_t* u, const uint8_t* v, const VectorTerms& terms) {
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const ChannelQ first = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(cb, cr)), terms);
    const ChannelQ second = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(cb, cr)), terms);
    return {HighHalves(first.blue, second.blue),    HighHalves(first.green, second.green),
            HighHalves(first.red, second.red),      CarryLimits(first.blue, second.blue),
            CarryLimits(first.green, second.green), CarryLimits(first.red, second.red)};
}

// Byte sums of one row group: per 64-bit lane, the sum of 8 blue (green) then 8 red (alpha) bytes.
struct LaneSums {
    __m256i blueRed;
    __m256i greenAlpha;
};

// 16 pixels' channels, 16-bit lanes in step order, clamped to bytes, added to the sums and
// stored as BGRA.
template <bool kStream>
VP_AVX2_INLINE void StoreStepAvx2(__m256i blue, __m256i green, __m256i red, __m256i alpha, uint8_t* out,
                                  LaneSums& sums) {
    // Saturating packs clamp to 0..255; per half, 8 blue then 8 red bytes (green, alpha).
    const __m256i blueRed = _mm256_packus_epi16(blue, red);
    const __m256i greenAlpha = _mm256_packus_epi16(green, alpha);
    const __m256i zero = _mm256_setzero_si256();
    sums.blueRed = _mm256_add_epi64(sums.blueRed, _mm256_sad_epu8(blueRed, zero));
    sums.greenAlpha = _mm256_add_epi64(sums.greenAlpha, _mm256_sad_epu8(greenAlpha, zero));

    const __m256i blueGreen = _mm256_unpacklo_epi8(blueRed, greenAlpha);
    const __m256i redAlpha = _mm256_unpackhi_epi8(blueRed, greenAlpha);
    if constexpr (kStream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(blueGreen, redAlpha));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi16(blueGreen, redAlpha));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi16(blueGreen, redAlpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_unpackhi_epi16(blueGreen, redAlpha));
    }
}

template <bool kHasAlpha, bool kStream>
VP_AVX2_INLINE void ConvertStepAvx2(const uint8_t* y, const uint8_t* a, const ChromaTerms& chroma,
                                    __m256i lumaFractions, uint8_t* out, LaneSums& sums) {
    const __m256i luma = LoadStep(y);
    const __m256i base = _mm256_add_epi16(luma, _mm256_mulhi_epu16(luma, lumaFractions));
    const __m256i remainder = _mm256_xor_si256(_mm256_mullo_epi16(luma, lumaFractions), Load(kSignBits));
    // The comparison yields −1 where the remainders carry, so subtracting it adds the carry.
    const __m256i blue =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.blueHigh), _mm256_cmpgt_epi16(remainder, chroma.blueLimit));
    const __m256i green =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.greenHigh), _mm256_cmpgt_epi16(remainder, chroma.greenLimit));
    const __m256i red =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.redHigh), _mm256_cmpgt_epi16(remainder, chroma.redLimit));
    StoreStepAvx2<kStream>(blue, green, red, kHasAlpha ? LoadStep(a) : Load(kOpaque), out, sums);
}

VP_AVX2_INLINE void AddLaneSums(const LaneSums& lanes, BgraSums& sums) {
    alignas(32) uint64_t blueRed[4];
    alignas(32) uint64_t greenAlpha[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(blueRed), lanes.blueRed);
    _mm256_store_si256(reinterpret_cast<__m256i*>(greenAlpha), lanes.greenAlpha);
    sums.b += blueRed[0] + blueRed[2];
    sums.r += blueRed[1] + blueRed[3];
    sums.g += greenAlpha[0] + greenAlpha[2];
    sums.a += greenAlpha[1] + greenAlpha[3];
}

// Pixels [0, width) of up to two rows that share one chroma row, width a multiple of 16 whose
// chroma samples are all stored. The chroma terms of a step serve both rows.
template <bool kHasAlpha, uint32_t kChromaShift, uint32_t kRows, bool kStream>
VP_AVX2_FUNCTION void ConvertRowsAvx2(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms,
                                      uint32_t width, BgraSums& sums) {
    LaneSums lanes{_mm256_setzero_si256(), _mm256_setzero_si256()};
    const __m256i lumaFractions = LoadTerm(terms.lumaFractions);
    for (uint32_t x = 0; x < width; x += 16) {
        const size_t sample = x >> kChromaShift;
        ChromaTerms chromaTerms;
        if constexpr (kChromaShift == 0)
            chromaTerms = ChromaTerms444(chroma.u + sample, chroma.v + sample, terms);
        else
            chromaTerms = ChromaTerms420(chroma.u + sample, chroma.v + sample, terms);
        for (uint32_t row = 0; row < kRows; ++row)
            ConvertStepAvx2<kHasAlpha, kStream>(group.y[row] + x, kHasAlpha ? group.a[row] + x : nullptr,
                                                chromaTerms, lumaFractions, group.out[row] + 4 * size_t{x}, lanes);
    }
    AddLaneSums(lanes, sums);
}

// Calls `convert` with the group's row count and whether its rows are streamed, as
// compile-time constants. Rows whose pixels start 32-byte aligned are streamed past the caches:
// a picture is written once here and read once by the texture upload several pictures later,
// by when a cached copy would have been evicted anyway; streaming saves reading each line first.
template <typename Convert>
void DispatchRowsAvx2(const RowGroup& group, Convert convert) {
    using One = std::integral_constant<uint32_t, 1>;
    using Two = std::integral_constant<uint32_t, 2>;
    const bool aligned = ((reinterpret_cast<uintptr_t>(group.out[0]) |
                           reinterpret_cast<uintptr_t>(group.out[group.rows - 1])) & 31) == 0;
    if (group.rows == 2)
        aligned ? convert(Two{}, std::true_type{}) : convert(Two{}, std::false_type{});
    else
        aligned ? convert(One{}, std::true_type{}) : convert(One{}, std::false_type{});
}

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertRowsAvx2(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms, uint32_t width,
                     BgraSums& sums) {
    DispatchRowsAvx2(group, [&](auto rows, auto stream) {
        ConvertRowsAvx2<kHasAlpha, kChromaShift, decltype(rows)::value, decltype(stream)::value>(group, chroma, terms,
                                                                                                  width, sums);
    });
}

// High bit depth (16-bit samples): the portable span's 32-bit arithmetic exactly, 8 pixels a
// vector, two vectors a step of 16 pixels, whose channels are then packed into step order.
struct WideChannel {
    __m256i fromCb, fromCr, offset;
};

struct WideTerms {
    WideChannel blue, green, red;
    __m256i luma, maxSample;
    __m128i shift;
};

VP_AVX2_INLINE WideChannel WideChannelOf(const BgraCoefficients& c, int channel) {
    const int32_t offset =
        c.rounding - c.luma[channel] * c.lumaBlack - (c.fromCb[channel] + c.fromCr[channel]) * c.chromaZero;
    return {_mm256_set1_epi32(c.fromCb[channel]), _mm256_set1_epi32(c.fromCr[channel]), _mm256_set1_epi32(offset)};
}

VP_AVX2_INLINE WideTerms WideTermsOf(const BgraCoefficients& c) {
    return {WideChannelOf(c, 0), WideChannelOf(c, 1), WideChannelOf(c, 2), _mm256_set1_epi32(c.luma[0]),
            _mm256_set1_epi16(static_cast<short>(c.maxSample)), _mm_cvtsi32_si128(static_cast<int>(c.shift))};
}

// fromCb × Cb + fromCr × Cr + the constant, per pixel of 8.
VP_AVX2_INLINE __m256i WideChromaSum(__m256i cb, __m256i cr, const WideChannel& channel) {
    return _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cb, channel.fromCb), _mm256_mullo_epi32(cr, channel.fromCr)),
                            channel.offset);
}

// Each channel's chroma sum of pixels 0-7 ([0]) and 8-15 ([1]).
struct WideChroma {
    __m256i blue[2], green[2], red[2];
};

// 16 samples' (4:4:4) or 8 samples' (4:2:0, each for two pixels) Cb and Cr as 32-bit lanes
// per pixel, read as at most the largest sample.
template <uint32_t kChromaShift>
VP_AVX2_INLINE void WidePixelChroma(const uint8_t* samples, const WideTerms& terms, __m256i pixels[2]) {
    if constexpr (kChromaShift == 0) {
        const __m256i words =
            _mm256_min_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples)), terms.maxSample);
        pixels[0] = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words));
        pixels[1] = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1));
    } else {
        const __m128i words = _mm_min_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples)),
                                            _mm256_castsi256_si128(terms.maxSample));
        const __m256i lanes = _mm256_cvtepu16_epi32(words);
        pixels[0] = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        pixels[1] = _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
    }
}

template <uint32_t kChromaShift>
VP_AVX2_INLINE WideChroma WideChromaOf(const uint8_t* u, const uint8_t* v, const WideTerms& terms) {
    __m256i cb[2], cr[2];
    WidePixelChroma<kChromaShift>(u, terms, cb);
    WidePixelChroma<kChromaShift>(v, terms, cr);
    WideChroma chroma;
    for (int half = 0; half < 2; ++half) {
        chroma.blue[half] = WideChromaSum(cb[half], cr[half], terms.blue);
        chroma.green[half] = WideChromaSum(cb[half], cr[half], terms.green);
        chroma.red[half] = WideChromaSum(cb[half], cr[half], terms.red);
    }
    return chroma;
}

// (luma × Y + chroma sum) >> shift of pixels 0-7 and 8-15, packed to 16-bit lanes in step order.
VP_AVX2_INLINE __m256i WideChannelOfStep(const __m256i luma[2], const __m256i chroma[2], __m128i shift) {
    return _mm256_packs_epi32(_mm256_sra_epi32(_mm256_add_epi32(luma[0], chroma[0]), shift),
                              _mm256_sra_epi32(_mm256_add_epi32(luma[1], chroma[1]), shift));
}

template <bool kHasAlpha, bool kStream>
VP_AVX2_INLINE void ConvertWideStepAvx2(const uint8_t* y, const uint8_t* a, const WideChroma& chroma,
                                        const WideTerms& terms, uint8_t* out, LaneSums& sums) {
    const __m256i words = _mm256_min_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)), terms.maxSample);
    const __m256i luma[2] = {_mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(words)), terms.luma),
                             _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1)), terms.luma)};
    StoreStepAvx2<kStream>(WideChannelOfStep(luma, chroma.blue, terms.shift),
                           WideChannelOfStep(luma, chroma.green, terms.shift),
                           WideChannelOfStep(luma, chroma.red, terms.shift), kHasAlpha ? LoadStep(a) : Load(kOpaque),
                           out, sums);
}

template <bool kHasAlpha, uint32_t kChromaShift, uint32_t kRows, bool kStream>
VP_AVX2_FUNCTION void ConvertWideRowsAvx2(const RowGroup& group, const ChromaRow& chroma,
                                          const BgraCoefficients& coefficients, uint32_t width, BgraSums& sums) {
    LaneSums lanes{_mm256_setzero_si256(), _mm256_setzero_si256()};
    const WideTerms terms = WideTermsOf(coefficients);
    for (uint32_t x = 0; x < width; x += 16) {
        const size_t sampleBytes = 2 * size_t{x >> kChromaShift};
        const WideChroma chromaSums = WideChromaOf<kChromaShift>(chroma.u + sampleBytes, chroma.v + sampleBytes, terms);
        for (uint32_t row = 0; row < kRows; ++row)
            ConvertWideStepAvx2<kHasAlpha, kStream>(group.y[row] + 2 * size_t{x},
                                                    kHasAlpha ? group.a[row] + x : nullptr, chromaSums, terms,
                                                    group.out[row] + 4 * size_t{x}, lanes);
    }
    AddLaneSums(lanes, sums);
}

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertWideRowsAvx2(const RowGroup& group, const ChromaRow& chroma, const BgraCoefficients& coefficients,
                         uint32_t width, BgraSums& sums) {
    DispatchRowsAvx2(group, [&](auto rows, auto stream) {
        ConvertWideRowsAvx2<kHasAlpha, kChromaShift, decltype(rows)::value, decltype(stream)::value>(
            group, chroma, coefficients, width, sums);
    });
}

#endif  // VP_BGRA_AVX2

// What one range of rows is converted with: the coefficients, and the vector kernels' form of
// them where those take the picture (8-bit Y'CbCr, chroma shift across at most 1).
struct RowConversion {
    BgraKernel kernel;
    BgraCoefficients coefficients;
    VectorTerms terms;
    bool vector;  // 8-bit, on the kernel's 16-bit lanes
    bool wide;    // 16-bit samples, on the kernel's 32-bit lanes
};

RowConversion RowConversionFor(BgraKernel kernel, const YuvFrame& in) {
    RowConversion conversion{kernel, BgraCoefficientsOf(in), {}, false, false};
    const BgraCoefficients& c = conversion.coefficients;
    const bool vectorLayout = kernel != BgraKernel::Portable && in.layout.chromaShiftX <= 1;
    if (in.layout.SampleBytes() == 1)
        conversion.vector = vectorLayout && VectorTermsFor(c, &conversion.terms);
    else
        conversion.wide = vectorLayout && c.luma[1] == c.luma[0] && c.luma[2] == c.luma[0];
    return conversion;
}

// The columns a vector kernel converts in rows first .. first + rows − 1; the rest is left to
// the portable span. Every 16 columns below width & ~15 have all their chroma samples stored.
uint32_t ConvertRowsVector(const RowConversion& conversion, const YuvFrame& in, VideoFrame& out, uint32_t first,
                           uint32_t rows, const ChromaRow& chroma, BgraSums& sums) {
    const uint32_t width = in.width & ~15u;
    if (!(conversion.vector || conversion.wide) || width == 0) return 0;
    RowGroup group{{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, rows};
    for (uint32_t index = 0; index < rows; ++index) {
        const uint32_t row = first + index;
        group.y[index] = in.y + size_t{row} * in.yStride;
        group.a[index] = in.a != nullptr ? in.a + size_t{row} * in.aStride : nullptr;
        group.out[index] = out.pixels + 4 * size_t{row} * in.width;
    }
    if (conversion.kernel == BgraKernel::Sse2) {
        if (conversion.wide)
            ConvertWideRowsSse2(group, chroma, conversion.coefficients, width, sums);
        else
            ConvertRowsSse2(group, chroma, conversion.terms, width, sums);
        return width;
    }
#if VP_BGRA_AVX2
    const bool hasAlpha = in.a != nullptr;
    if (conversion.wide) {
        const BgraCoefficients& c = conversion.coefficients;
        if (chroma.shift == 0)
            hasAlpha ? ConvertWideRowsAvx2<true, 0>(group, chroma, c, width, sums)
                     : ConvertWideRowsAvx2<false, 0>(group, chroma, c, width, sums);
        else
            hasAlpha ? ConvertWideRowsAvx2<true, 1>(group, chroma, c, width, sums)
                     : ConvertWideRowsAvx2<false, 1>(group, chroma, c, width, sums);
        return width;
    }
    const VectorTerms& terms = conversion.terms;
    if (chroma.shift == 0)
        hasAlpha ? ConvertRowsAvx2<true, 0>(group, chroma, terms, width, sums)
                 : ConvertRowsAvx2<false, 0>(group, chroma, terms, width, sums);
    else
        hasAlpha ? ConvertRowsAvx2<true, 1>(group, chroma, terms, width, sums)
                 : ConvertRowsAvx2<false, 1>(group, chroma, terms, width, sums);
    return width;
#else
    return 0;
#endif
}

template <typename Sample>
void ConvertSpansPortable(const RowConversion& conversion, const YuvFrame& in, VideoFrame& out, uint32_t first,
                          uint32_t rows, const ChromaRow& chroma, uint32_t begin, BgraSums& sums) {
    for (uint32_t row = first; row < first + rows; ++row) {
        const uint8_t* y = in.y + size_t{row} * in.yStride;
        uint8_t* pixels = out.pixels + 4 * size_t{row} * in.width;
        if (in.a != nullptr)
            ConvertSpanPortable<Sample, true>(y, in.a + size_t{row} * in.aStride, chroma, conversion.coefficients,
                                              begin, in.width, pixels, sums);
        else
            ConvertSpanPortable<Sample, false>(y, nullptr, chroma, conversion.coefficients, begin, in.width, pixels,
                                               sums);
    }
}

// Rows first .. first + rows − 1, which all read the same chroma row.
void ConvertRows(const RowConversion& conversion, const YuvFrame& in, VideoFrame& out, uint32_t first, uint32_t rows,
                 BgraSums& sums) {
    const ChromaRow chroma = ChromaRowFor(in, first);
    const uint32_t done = ConvertRowsVector(conversion, in, out, first, rows, chroma, sums);
    if (in.layout.SampleBytes() == 1)
        ConvertSpansPortable<uint8_t>(conversion, in, out, first, rows, chroma, done, sums);
    else
        ConvertSpansPortable<uint16_t>(conversion, in, out, first, rows, chroma, done, sums);
}

}  // namespace

bool IsBgraKernelAvailable(BgraKernel kernel) {
    switch (kernel) {
        case BgraKernel::Portable: return true;
        case BgraKernel::Sse2: {
            static const bool available = CpuHasSse2();
            return available;
        }
        case BgraKernel::Avx2: {
#if VP_BGRA_AVX2
            static const bool available = CpuHasAvx2();
            return available;
#else
            return false;
#endif
        }
    }
    return false;
}

BgraKernel BestBgraKernel() {
    static const BgraKernel best = IsBgraKernelAvailable(BgraKernel::Avx2)   ? BgraKernel::Avx2
                                   : IsBgraKernelAvailable(BgraKernel::Sse2) ? BgraKernel::Sse2
                                                                             : BgraKernel::Portable;
    return best;
}

void ConvertRowsToBgra(BgraKernel kernel, const YuvFrame& in, VideoFrame& out, uint32_t firstRow, uint32_t endRow,
                       BgraSums& sums) {
    assert(out.width == in.width && out.height == in.height);
    if (!IsBgraKernelAvailable(kernel)) kernel = BgraKernel::Portable;
    endRow = std::min(endRow, in.height);
    if (firstRow >= endRow) return;
    const RowConversion conversion = RowConversionFor(kernel, in);
    // Rows 2k and 2k + 1 of a picture subsampled down read the same chroma row and are
    // converted together; a range that starts on an odd row converts that row alone.
    for (uint32_t row = firstRow; row < endRow;) {
        const uint32_t rows = in.layout.chromaShiftY == 1 && row % 2 == 0 && endRow - row >= 2 ? 2 : 1;
        ConvertRows(conversion, in, out, row, rows, sums);
        row += rows;
    }
#if VP_BGRA_AVX2
    // The vector kernels' streamed stores are seen before the picture is handed on.
    if (kernel != BgraKernel::Portable) _mm_sfence();
#endif
}

void ConvertToBgraWith(BgraKernel kernel, const YuvFrame& in, VideoFrame& out) {
    BgraSums sums;
    ConvertRowsToBgra(kernel, in, out, 0, in.height, sums);
    StoreAverageColour(sums, uint64_t{in.width} * in.height, out.averageColour);
}

void ConvertToBgra(const YuvFrame& in, VideoFrame& out) { ConvertToBgraWith(BestBgraKernel(), in, out); }
