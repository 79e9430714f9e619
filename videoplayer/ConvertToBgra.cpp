#include "ConvertToBgra.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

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

namespace {

using namespace BgraKernels;

const uint8_t kNeutralSample = static_cast<uint8_t>(kNeutralChroma);

ChromaRow ChromaRowFor(const YuvFrame& in, uint32_t row) {
    const uint32_t chromaWidth = StoredChromaExtent(in.width, in.chromaShift);
    const uint32_t chromaHeight = StoredChromaExtent(in.height, in.chromaShift);
    if (chromaWidth == 0 || chromaHeight == 0) return {&kNeutralSample, &kNeutralSample, 0, 0, false};
    const size_t start = size_t{std::min(row >> in.chromaShift, chromaHeight - 1)} * in.uvStride;
    return {in.u + start, in.v + start, in.chromaShift, chromaWidth - 1, true};
}

uint8_t ClampToByte(int32_t value) { return static_cast<uint8_t>(std::min(std::max(value, 0), 255)); }

// Pixels [begin, end) of one row in 32-bit integers, branch-free. The whole row on CPUs without
// a vector kernel, the columns a vector step cannot cover elsewhere.
template <bool kHasAlpha>
void ConvertSpanPortable(const uint8_t* y, const uint8_t* a, const ChromaRow& chroma, uint32_t begin, uint32_t end,
                         uint8_t* out, BgraSums& sums) {
    uint64_t blueSum = 0, greenSum = 0, redSum = 0, alphaSum = 0;
    for (uint32_t x = begin; x < end; ++x) {
        const uint32_t sample = std::min(x >> chroma.shift, chroma.last);
        const int32_t luma = kLuma * y[x];
        const int32_t cb = chroma.u[sample];
        const int32_t cr = chroma.v[sample];
        uint8_t* pixel = out + 4 * size_t{x};
        pixel[0] = ClampToByte((luma + kBlueFromCb * cb + kBlueOffset) >> 16);
        pixel[1] = ClampToByte((luma - kGreenFromCb * cb - kGreenFromCr * cr + kGreenOffset) >> 16);
        pixel[2] = ClampToByte((luma + kRedFromCr * cr + kRedOffset) >> 16);
        pixel[3] = kHasAlpha ? a[x] : 255;
        blueSum += pixel[0];
        greenSum += pixel[1];
        redSum += pixel[2];
        alphaSum += pixel[3];
    }
    sums.b += blueSum;
    sums.g += greenSum;
    sums.r += redSum;
    sums.a += alphaSum;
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
// instructions read from memory instead of rebuilding them in registers on every step.
struct alignas(32) VectorConstant {
    uint8_t bytes[32];
};

constexpr VectorConstant RepeatDword(uint32_t value) {
    VectorConstant constant{};
    for (int index = 0; index < 32; ++index) constant.bytes[index] = static_cast<uint8_t>(value >> (8 * (index % 4)));
    return constant;
}
constexpr VectorConstant RepeatWord(int32_t value) {
    return RepeatDword((static_cast<uint32_t>(value) & 0xFFFF) * 0x10001u);
}
constexpr VectorConstant RepeatWordPair(int32_t low, int32_t high) {
    return RepeatDword((static_cast<uint32_t>(low) & 0xFFFF) | (static_cast<uint32_t>(high) << 16));
}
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
// Multiply-add coefficients for (Cb, Cr) lanes, Cb in the lower half.
constexpr VectorConstant kBlueCoefficients = RepeatWordPair(kBlueCbPart, 0);
constexpr VectorConstant kGreenCoefficients = RepeatWordPair(-kGreenFromCb, kGreenCrPart);
constexpr VectorConstant kRedCoefficients = RepeatWordPair(0, kRedCrPart);
constexpr VectorConstant kBlueOffsets = RepeatDword(static_cast<uint32_t>(kBlueOffset));
constexpr VectorConstant kGreenOffsets = RepeatDword(static_cast<uint32_t>(kGreenOffset));
constexpr VectorConstant kRedOffsets = RepeatDword(static_cast<uint32_t>(kRedOffset));
constexpr VectorConstant kCarryBiasInDwords = RepeatDword(0x7FFF);
constexpr VectorConstant kCarryBiasInWords = RepeatWord(0x7FFF);
constexpr VectorConstant kSignBits = RepeatWord(0x8000);
constexpr VectorConstant kLumaFractions = RepeatWord(kLumaFraction);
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

VP_AVX2_INLINE ChannelQ ChromaSums(__m256i cbcr) {
    const __m256i cbHigh = _mm256_slli_epi32(cbcr, 16);                // Cb × 65536
    const __m256i crHigh = _mm256_and_si256(cbcr, Load(kUpperWords));  // Cr × 65536
    ChannelQ q;
    q.blue = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(cbcr, Load(kBlueCoefficients)), _mm256_slli_epi32(cbHigh, 1)),
        Load(kBlueOffsets));
    q.green = _mm256_add_epi32(_mm256_sub_epi32(_mm256_madd_epi16(cbcr, Load(kGreenCoefficients)), crHigh),
                               Load(kGreenOffsets));
    q.red = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(cbcr, Load(kRedCoefficients)), _mm256_slli_epi32(crHigh, 1)),
        Load(kRedOffsets));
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
VP_AVX2_INLINE ChromaTerms ChromaTerms420(const uint8_t* u, const uint8_t* v) {
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
    const ChannelQ q = ChromaSums(SpreadToStepOrder(_mm_unpacklo_epi8(cb, cr)));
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
VP_AVX2_INLINE ChromaTerms ChromaTerms444(const uint8_t* u, const uint8_t* v) {
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    const ChannelQ first = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(cb, cr)));
    const ChannelQ second = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(cb, cr)));
    return {HighHalves(first.blue, second.blue),    HighHalves(first.green, second.green),
            HighHalves(first.red, second.red),      CarryLimits(first.blue, second.blue),
            CarryLimits(first.green, second.green), CarryLimits(first.red, second.red)};
}

// Byte sums of one row group: per 64-bit lane, the sum of 8 blue (green) then 8 red (alpha) bytes.
struct LaneSums {
    __m256i blueRed;
    __m256i greenAlpha;
};

template <bool kHasAlpha, bool kStream>
VP_AVX2_INLINE void ConvertStepAvx2(const uint8_t* y, const uint8_t* a, const ChromaTerms& chroma, uint8_t* out,
                                    LaneSums& sums) {
    const __m256i luma = LoadStep(y);
    const __m256i base = _mm256_add_epi16(luma, _mm256_mulhi_epu16(luma, Load(kLumaFractions)));
    const __m256i remainder = _mm256_xor_si256(_mm256_mullo_epi16(luma, Load(kLumaFractions)), Load(kSignBits));
    // The comparison yields −1 where the remainders carry, so subtracting it adds the carry.
    const __m256i blue =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.blueHigh), _mm256_cmpgt_epi16(remainder, chroma.blueLimit));
    const __m256i green =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.greenHigh), _mm256_cmpgt_epi16(remainder, chroma.greenLimit));
    const __m256i red =
        _mm256_sub_epi16(_mm256_add_epi16(base, chroma.redHigh), _mm256_cmpgt_epi16(remainder, chroma.redLimit));
    const __m256i alpha = kHasAlpha ? LoadStep(a) : Load(kOpaque);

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
VP_AVX2_FUNCTION void ConvertRowsAvx2(const RowGroup& group, const ChromaRow& chroma, uint32_t width,
                                      BgraSums& sums) {
    LaneSums lanes{_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (uint32_t x = 0; x < width; x += 16) {
        const size_t sample = x >> kChromaShift;
        ChromaTerms terms;
        if constexpr (kChromaShift == 0)
            terms = ChromaTerms444(chroma.u + sample, chroma.v + sample);
        else
            terms = ChromaTerms420(chroma.u + sample, chroma.v + sample);
        for (uint32_t row = 0; row < kRows; ++row)
            ConvertStepAvx2<kHasAlpha, kStream>(group.y[row] + x, kHasAlpha ? group.a[row] + x : nullptr, terms,
                                       group.out[row] + 4 * size_t{x}, lanes);
    }
    AddLaneSums(lanes, sums);
}

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertRowsAvx2(const RowGroup& group, const ChromaRow& chroma, uint32_t width, BgraSums& sums) {
    // Rows whose pixels start 32-byte aligned are streamed past the caches: a picture is
    // written once here and read once by the texture upload several pictures later, by when a
    // cached copy would have been evicted anyway; streaming saves reading each line first.
    const bool aligned = ((reinterpret_cast<uintptr_t>(group.out[0]) |
                           reinterpret_cast<uintptr_t>(group.out[group.rows - 1])) & 31) == 0;
    if (group.rows == 2)
        aligned ? ConvertRowsAvx2<kHasAlpha, kChromaShift, 2, true>(group, chroma, width, sums)
                : ConvertRowsAvx2<kHasAlpha, kChromaShift, 2, false>(group, chroma, width, sums);
    else
        aligned ? ConvertRowsAvx2<kHasAlpha, kChromaShift, 1, true>(group, chroma, width, sums)
                : ConvertRowsAvx2<kHasAlpha, kChromaShift, 1, false>(group, chroma, width, sums);
}

#endif  // VP_BGRA_AVX2

// The columns a vector kernel converts in rows first .. first + rows − 1; the rest is left to
// the portable span. In 4:2:0 every 16 columns below width & ~15 have their 8 stored samples.
uint32_t ConvertRowsVector(BgraKernel kernel, const YuvFrame& in, VideoFrame& out, uint32_t first, uint32_t rows,
                           const ChromaRow& chroma, BgraSums& sums) {
    const uint32_t width = in.width & ~15u;
    if (kernel == BgraKernel::Portable || !chroma.stored || in.chromaShift > 1 || width == 0) return 0;
    RowGroup group{{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, rows};
    for (uint32_t index = 0; index < rows; ++index) {
        const uint32_t row = first + index;
        group.y[index] = in.y + size_t{row} * in.yStride;
        group.a[index] = in.a != nullptr ? in.a + size_t{row} * in.aStride : nullptr;
        group.out[index] = out.pixels + 4 * size_t{row} * in.width;
    }
    if (kernel == BgraKernel::Sse2) {
        ConvertRowsSse2(group, chroma, width, sums);
        return width;
    }
#if VP_BGRA_AVX2
    const bool hasAlpha = in.a != nullptr;
    if (in.chromaShift == 0)
        hasAlpha ? ConvertRowsAvx2<true, 0>(group, chroma, width, sums)
                 : ConvertRowsAvx2<false, 0>(group, chroma, width, sums);
    else
        hasAlpha ? ConvertRowsAvx2<true, 1>(group, chroma, width, sums)
                 : ConvertRowsAvx2<false, 1>(group, chroma, width, sums);
    return width;
#else
    return 0;
#endif
}

// Rows first .. first + rows − 1, which all read the same chroma row.
void ConvertRows(BgraKernel kernel, const YuvFrame& in, VideoFrame& out, uint32_t first, uint32_t rows,
                 BgraSums& sums) {
    const ChromaRow chroma = ChromaRowFor(in, first);
    const uint32_t done = ConvertRowsVector(kernel, in, out, first, rows, chroma, sums);
    for (uint32_t row = first; row < first + rows; ++row) {
        const uint8_t* y = in.y + size_t{row} * in.yStride;
        uint8_t* pixels = out.pixels + 4 * size_t{row} * in.width;
        if (in.a != nullptr)
            ConvertSpanPortable<true>(y, in.a + size_t{row} * in.aStride, chroma, done, in.width, pixels, sums);
        else
            ConvertSpanPortable<false>(y, nullptr, chroma, done, in.width, pixels, sums);
    }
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
    // Rows 2k and 2k + 1 of a 4:2:0 picture read the same chroma row and are converted together;
    // a range that starts on an odd row converts that row alone.
    for (uint32_t row = firstRow; row < endRow;) {
        const uint32_t rows = in.chromaShift == 1 && row % 2 == 0 && endRow - row >= 2 ? 2 : 1;
        ConvertRows(kernel, in, out, row, rows, sums);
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
