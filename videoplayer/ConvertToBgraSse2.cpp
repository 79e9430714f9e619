// The SSE2 kernel of the BGRA conversion: for x86 CPUs without AVX2 (the 32-bit host's
// machines among them). The same 16-bit arithmetic as the AVX2 kernel, 8 pixels a vector,
// without byte shuffles (SSE2 has none): samples are spread with unpacks instead.
#include "ConvertToBgraKernels.h"

#include <type_traits>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <emmintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define VP_SSE2_FUNCTION
#define VP_SSE2_INLINE __forceinline
#else
// Only these functions are compiled for SSE2 on a 32-bit build for older CPUs.
#define VP_SSE2_FUNCTION __attribute__((target("sse2")))
#define VP_SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline
#endif
#define VP_BGRA_SSE2 1
#else
#define VP_BGRA_SSE2 0
#endif

namespace BgraKernels {

#if VP_BGRA_SSE2

namespace {

// Q of each channel, in 32-bit lanes, for four (Cb, Cr) pairs of 16-bit samples.
struct ChannelQ {
    __m128i blue, green, red;
};

// The first 128 bits of a term, which repeats across the whole constant.
VP_SSE2_INLINE __m128i LoadTerm(const VectorConstant& constant) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(constant.bytes));
}

VP_SSE2_INLINE ChannelQ ChromaSums(__m128i cbcr, const VectorTerms& terms) {
    const __m128i cbHigh = _mm_slli_epi32(cbcr, 16);                                           // Cb × 65536
    const __m128i crHigh = _mm_and_si128(cbcr, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));  // Cr × 65536
    const __m128i redShift = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(terms.redCrShift.bytes));
    ChannelQ q;
    q.blue = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(cbcr, LoadTerm(terms.blueParts)), _mm_slli_epi32(cbHigh, 1)),
                           LoadTerm(terms.blueOffset));
    q.green = _mm_add_epi32(_mm_sub_epi32(_mm_madd_epi16(cbcr, LoadTerm(terms.greenParts)),
                                          _mm_and_si128(crHigh, LoadTerm(terms.greenCrMask))),
                            LoadTerm(terms.greenOffset));
    q.red = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(cbcr, LoadTerm(terms.redParts)), _mm_sll_epi32(crHigh, redShift)),
                          LoadTerm(terms.redOffset));
    return q;
}

// hi(Q) of eight samples as words, from two vectors of four.
VP_SSE2_INLINE __m128i HighWords(__m128i first, __m128i second) {
    return _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16));
}

// The carry limit lo(Q) ^ 0x7FFF of eight samples as words: the carry happens when
// r + lo(Q) ≥ 65536, that is when r > 65535 − lo(Q) unsigned, which with both sides biased by
// 0x8000 is a signed 16-bit comparison. The low words are sign-extended so that the signed
// pack keeps them as they are.
VP_SSE2_INLINE __m128i LimitWords(__m128i first, __m128i second) {
    const __m128i bias = _mm_set1_epi32(0x7FFF);
    const __m128i low1 = _mm_srai_epi32(_mm_slli_epi32(_mm_xor_si128(first, bias), 16), 16);
    const __m128i low2 = _mm_srai_epi32(_mm_slli_epi32(_mm_xor_si128(second, bias), 16), 16);
    return _mm_packs_epi32(low1, low2);
}

// The chroma side of eight pixels: hi(Q) and the carry limit per channel, one word a pixel.
struct ChromaTerms {
    __m128i blueHigh, greenHigh, redHigh;
    __m128i blueLimit, greenLimit, redLimit;
};

// Eight samples' terms, from (Cb, Cr) byte pairs of samples 0-7.
VP_SSE2_INLINE ChromaTerms TermsOfSamples(__m128i cbcrBytes, const VectorTerms& terms) {
    const __m128i zero = _mm_setzero_si128();
    const ChannelQ first = ChromaSums(_mm_unpacklo_epi8(cbcrBytes, zero), terms);
    const ChannelQ second = ChromaSums(_mm_unpackhi_epi8(cbcrBytes, zero), terms);
    return {HighWords(first.blue, second.blue),    HighWords(first.green, second.green),
            HighWords(first.red, second.red),      LimitWords(first.blue, second.blue),
            LimitWords(first.green, second.green), LimitWords(first.red, second.red)};
}

// 4:2:0: eight samples, each shared by two neighbouring pixels, cover 16 pixels.
VP_SSE2_INLINE void Terms420(const uint8_t* u, const uint8_t* v, const VectorTerms& terms, ChromaTerms& low,
                             ChromaTerms& high) {
    const __m128i cb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
    const ChromaTerms samples = TermsOfSamples(_mm_unpacklo_epi8(cb, cr), terms);
    low = {_mm_unpacklo_epi16(samples.blueHigh, samples.blueHigh),
           _mm_unpacklo_epi16(samples.greenHigh, samples.greenHigh),
           _mm_unpacklo_epi16(samples.redHigh, samples.redHigh),
           _mm_unpacklo_epi16(samples.blueLimit, samples.blueLimit),
           _mm_unpacklo_epi16(samples.greenLimit, samples.greenLimit),
           _mm_unpacklo_epi16(samples.redLimit, samples.redLimit)};
    high = {_mm_unpackhi_epi16(samples.blueHigh, samples.blueHigh),
            _mm_unpackhi_epi16(samples.greenHigh, samples.greenHigh),
            _mm_unpackhi_epi16(samples.redHigh, samples.redHigh),
            _mm_unpackhi_epi16(samples.blueLimit, samples.blueLimit),
            _mm_unpackhi_epi16(samples.greenLimit, samples.greenLimit),
            _mm_unpackhi_epi16(samples.redLimit, samples.redLimit)};
}

// 4:4:4: a sample of its own for each of the 16 pixels.
VP_SSE2_INLINE void Terms444(const uint8_t* u, const uint8_t* v, const VectorTerms& terms, ChromaTerms& low,
                             ChromaTerms& high) {
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    low = TermsOfSamples(_mm_unpacklo_epi8(cb, cr), terms);
    high = TermsOfSamples(_mm_unpackhi_epi8(cb, cr), terms);
}

// Byte sums: per 64-bit lane, the sum of 8 blue (green) then of 8 red (alpha) bytes.
struct LaneSums {
    __m128i blueRed;
    __m128i greenAlpha;
};

// Eight pixels' channels as words, clamped to bytes, added to the sums and stored as BGRA;
// streamed past the caches when kStream.
template <bool kStream>
VP_SSE2_INLINE void StoreEight(__m128i blue, __m128i green, __m128i red, __m128i alpha, uint8_t* out,
                               LaneSums& sums) {
    // Saturating packs clamp to 0..255: 8 blue then 8 red bytes (green, alpha).
    const __m128i blueRed = _mm_packus_epi16(blue, red);
    const __m128i greenAlpha = _mm_packus_epi16(green, alpha);
    const __m128i zero = _mm_setzero_si128();
    sums.blueRed = _mm_add_epi64(sums.blueRed, _mm_sad_epu8(blueRed, zero));
    sums.greenAlpha = _mm_add_epi64(sums.greenAlpha, _mm_sad_epu8(greenAlpha, zero));

    const __m128i blueGreen = _mm_unpacklo_epi8(blueRed, greenAlpha);
    const __m128i redAlpha = _mm_unpackhi_epi8(blueRed, greenAlpha);
    if constexpr (kStream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(blueGreen, redAlpha));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(blueGreen, redAlpha));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(blueGreen, redAlpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(blueGreen, redAlpha));
    }
}


// Eight pixels from their luma (and alpha) words.
template <bool kStream>
VP_SSE2_INLINE void ConvertEight(__m128i luma, __m128i alpha, const ChromaTerms& chroma, __m128i fraction,
                                 uint8_t* out, LaneSums& sums) {
    const __m128i base = _mm_add_epi16(luma, _mm_mulhi_epu16(luma, fraction));
    const __m128i remainder =
        _mm_xor_si128(_mm_mullo_epi16(luma, fraction), _mm_set1_epi16(static_cast<short>(0x8000)));
    // The comparison yields −1 where the remainders carry, so subtracting it adds the carry.
    const __m128i blue =
        _mm_sub_epi16(_mm_add_epi16(base, chroma.blueHigh), _mm_cmpgt_epi16(remainder, chroma.blueLimit));
    const __m128i green =
        _mm_sub_epi16(_mm_add_epi16(base, chroma.greenHigh), _mm_cmpgt_epi16(remainder, chroma.greenLimit));
    const __m128i red =
        _mm_sub_epi16(_mm_add_epi16(base, chroma.redHigh), _mm_cmpgt_epi16(remainder, chroma.redLimit));

    StoreEight<kStream>(blue, green, red, alpha, out, sums);
}

// Sixteen pixels of one row.
template <bool kHasAlpha, bool kStream>
VP_SSE2_INLINE void ConvertSixteen(const uint8_t* y, const uint8_t* a, const ChromaTerms& low,
                                   const ChromaTerms& high, __m128i fraction, uint8_t* out, LaneSums& sums) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    __m128i alphaLow = _mm_set1_epi16(255);
    __m128i alphaHigh = alphaLow;
    if constexpr (kHasAlpha) {
        const __m128i alpha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        alphaLow = _mm_unpacklo_epi8(alpha, zero);
        alphaHigh = _mm_unpackhi_epi8(alpha, zero);
    }
    ConvertEight<kStream>(_mm_unpacklo_epi8(luma, zero), alphaLow, low, fraction, out, sums);
    ConvertEight<kStream>(_mm_unpackhi_epi8(luma, zero), alphaHigh, high, fraction, out + 32, sums);
}

VP_SSE2_INLINE void AddLaneSums(const LaneSums& lanes, BgraSums& sums) {
    alignas(16) uint64_t blueRed[2];
    alignas(16) uint64_t greenAlpha[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(blueRed), lanes.blueRed);
    _mm_store_si128(reinterpret_cast<__m128i*>(greenAlpha), lanes.greenAlpha);
    sums.b += blueRed[0];
    sums.r += blueRed[1];
    sums.g += greenAlpha[0];
    sums.a += greenAlpha[1];
}

template <bool kHasAlpha, uint32_t kChromaShift, uint32_t kRows, bool kStream>
VP_SSE2_FUNCTION void ConvertRows(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms,
                                  uint32_t width, BgraSums& sums) {
    LaneSums lanes{_mm_setzero_si128(), _mm_setzero_si128()};
    const __m128i fraction = LoadTerm(terms.lumaFractions);
    for (uint32_t x = 0; x < width; x += 16) {
        const size_t sample = x >> kChromaShift;
        ChromaTerms low, high;
        if constexpr (kChromaShift == 0)
            Terms444(chroma.u + sample, chroma.v + sample, terms, low, high);
        else
            Terms420(chroma.u + sample, chroma.v + sample, terms, low, high);
        for (uint32_t row = 0; row < kRows; ++row)
            ConvertSixteen<kHasAlpha, kStream>(group.y[row] + x, kHasAlpha ? group.a[row] + x : nullptr, low, high,
                                               fraction, group.out[row] + 4 * size_t{x}, lanes);
    }
    AddLaneSums(lanes, sums);
}

// Calls `convert` with the group's row count and whether its rows are streamed, as
// compile-time constants: rows whose pixels start 16-byte aligned are streamed past the caches,
// as in the AVX2 kernel (ConvertToBgra.cpp says why).
template <typename Convert>
void DispatchRows(const RowGroup& group, Convert convert) {
    using One = std::integral_constant<uint32_t, 1>;
    using Two = std::integral_constant<uint32_t, 2>;
    const bool aligned = ((reinterpret_cast<uintptr_t>(group.out[0]) |
                           reinterpret_cast<uintptr_t>(group.out[group.rows - 1])) & 15) == 0;
    if (group.rows == 2)
        aligned ? convert(Two{}, std::true_type{}) : convert(Two{}, std::false_type{});
    else
        aligned ? convert(One{}, std::true_type{}) : convert(One{}, std::false_type{});
}

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertRows(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms, uint32_t width,
                 BgraSums& sums) {
    DispatchRows(group, [&](auto rows, auto stream) {
        ConvertRows<kHasAlpha, kChromaShift, decltype(rows)::value, decltype(stream)::value>(group, chroma, terms,
                                                                                              width, sums);
    });
}

// High bit depth (16-bit samples): the portable span's 32-bit arithmetic exactly, 4 pixels a
// vector; SSE2 has no 32-bit multiply that keeps the low halves, so it is made of two
// unsigned 32 × 32 → 64-bit ones (whose low halves are the signed product's).
VP_SSE2_INLINE __m128i MultiplyLow32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

struct WideChannel {
    __m128i fromCb, fromCr, offset;
};

struct WideTerms {
    WideChannel blue, green, red;
    __m128i luma, maxSample;
    __m128i shift;
};

VP_SSE2_INLINE WideChannel WideChannelOf(const BgraCoefficients& c, int channel) {
    const int32_t offset =
        c.rounding - c.luma[channel] * c.lumaBlack - (c.fromCb[channel] + c.fromCr[channel]) * c.chromaZero;
    return {_mm_set1_epi32(c.fromCb[channel]), _mm_set1_epi32(c.fromCr[channel]), _mm_set1_epi32(offset)};
}

VP_SSE2_INLINE WideTerms WideTermsOf(const BgraCoefficients& c) {
    return {WideChannelOf(c, 0), WideChannelOf(c, 1), WideChannelOf(c, 2), _mm_set1_epi32(c.luma[0]),
            _mm_set1_epi16(static_cast<short>(c.maxSample)), _mm_cvtsi32_si128(static_cast<int>(c.shift))};
}

// Eight 16-bit samples read as at most the largest sample (min(a, m) = a − (a − m saturated)).
VP_SSE2_INLINE __m128i LoadSamples(const uint8_t* samples, const WideTerms& terms) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
    return _mm_sub_epi16(words, _mm_subs_epu16(words, terms.maxSample));
}

// Samples as 32-bit lanes per pixel: [0] pixels 0-3 ... [3] pixels 12-15 of a 16-pixel step.
template <uint32_t kChromaShift>
VP_SSE2_INLINE void WidePixelSamples(const uint8_t* samples, const WideTerms& terms, __m128i pixels[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = LoadSamples(samples, terms);
    if constexpr (kChromaShift == 0) {
        const __m128i second = LoadSamples(samples + 16, terms);
        pixels[0] = _mm_unpacklo_epi16(first, zero);
        pixels[1] = _mm_unpackhi_epi16(first, zero);
        pixels[2] = _mm_unpacklo_epi16(second, zero);
        pixels[3] = _mm_unpackhi_epi16(second, zero);
    } else {
        const __m128i low = _mm_unpacklo_epi16(first, zero);   // samples 0-3
        const __m128i high = _mm_unpackhi_epi16(first, zero);  // samples 4-7
        pixels[0] = _mm_unpacklo_epi32(low, low);
        pixels[1] = _mm_unpackhi_epi32(low, low);
        pixels[2] = _mm_unpacklo_epi32(high, high);
        pixels[3] = _mm_unpackhi_epi32(high, high);
    }
}

// Each channel's chroma sum (fromCb × Cb + fromCr × Cr + the constant) per group of 4 pixels.
struct WideChroma {
    __m128i blue[4], green[4], red[4];
};

VP_SSE2_INLINE __m128i WideChromaSum(__m128i cb, __m128i cr, const WideChannel& channel) {
    return _mm_add_epi32(_mm_add_epi32(MultiplyLow32(cb, channel.fromCb), MultiplyLow32(cr, channel.fromCr)),
                         channel.offset);
}

template <uint32_t kChromaShift>
VP_SSE2_INLINE WideChroma WideChromaOf(const uint8_t* u, const uint8_t* v, const WideTerms& terms) {
    __m128i cb[4], cr[4];
    WidePixelSamples<kChromaShift>(u, terms, cb);
    WidePixelSamples<kChromaShift>(v, terms, cr);
    WideChroma chroma;
    for (int group = 0; group < 4; ++group) {
        chroma.blue[group] = WideChromaSum(cb[group], cr[group], terms.blue);
        chroma.green[group] = WideChromaSum(cb[group], cr[group], terms.green);
        chroma.red[group] = WideChromaSum(cb[group], cr[group], terms.red);
    }
    return chroma;
}

// (luma × Y + chroma sum) >> shift of 8 pixels (groups `first` and `first` + 1), as words.
VP_SSE2_INLINE __m128i WideWords(const __m128i luma[4], const __m128i chroma[4], int first, __m128i shift) {
    return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(luma[first], chroma[first]), shift),
                           _mm_sra_epi32(_mm_add_epi32(luma[first + 1], chroma[first + 1]), shift));
}

template <bool kHasAlpha, bool kStream>
VP_SSE2_INLINE void ConvertWideSixteen(const uint8_t* y, const uint8_t* a, const WideChroma& chroma,
                                       const WideTerms& terms, uint8_t* out, LaneSums& sums) {
    __m128i luma[4];
    WidePixelSamples<0>(y, terms, luma);
    for (__m128i& group : luma) group = MultiplyLow32(group, terms.luma);
    const __m128i zero = _mm_setzero_si128();
    __m128i alpha[2] = {_mm_set1_epi16(255), _mm_set1_epi16(255)};
    if constexpr (kHasAlpha) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        alpha[0] = _mm_unpacklo_epi8(bytes, zero);
        alpha[1] = _mm_unpackhi_epi8(bytes, zero);
    }
    for (int half = 0; half < 2; ++half)
        StoreEight<kStream>(WideWords(luma, chroma.blue, 2 * half, terms.shift),
                            WideWords(luma, chroma.green, 2 * half, terms.shift),
                            WideWords(luma, chroma.red, 2 * half, terms.shift), alpha[half], out + 32 * half, sums);
}

template <bool kHasAlpha, uint32_t kChromaShift, uint32_t kRows, bool kStream>
VP_SSE2_FUNCTION void ConvertWideRows(const RowGroup& group, const ChromaRow& chroma,
                                      const BgraCoefficients& coefficients, uint32_t width, BgraSums& sums) {
    LaneSums lanes{_mm_setzero_si128(), _mm_setzero_si128()};
    const WideTerms terms = WideTermsOf(coefficients);
    for (uint32_t x = 0; x < width; x += 16) {
        const size_t sampleBytes = 2 * size_t{x >> kChromaShift};
        const WideChroma chromaSums = WideChromaOf<kChromaShift>(chroma.u + sampleBytes, chroma.v + sampleBytes, terms);
        for (uint32_t row = 0; row < kRows; ++row)
            ConvertWideSixteen<kHasAlpha, kStream>(group.y[row] + 2 * size_t{x}, kHasAlpha ? group.a[row] + x : nullptr,
                                                   chromaSums, terms, group.out[row] + 4 * size_t{x}, lanes);
    }
    AddLaneSums(lanes, sums);
}

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertWideRows(const RowGroup& group, const ChromaRow& chroma, const BgraCoefficients& coefficients,
                     uint32_t width, BgraSums& sums) {
    DispatchRows(group, [&](auto rows, auto stream) {
        ConvertWideRows<kHasAlpha, kChromaShift, decltype(rows)::value, decltype(stream)::value>(
            group, chroma, coefficients, width, sums);
    });
}

}  // namespace

void ConvertRowsSse2(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms, uint32_t width,
                     BgraSums& sums) {
    const bool hasAlpha = group.a[0] != nullptr;
    if (chroma.shift == 0)
        hasAlpha ? ConvertRows<true, 0>(group, chroma, terms, width, sums)
                 : ConvertRows<false, 0>(group, chroma, terms, width, sums);
    else
        hasAlpha ? ConvertRows<true, 1>(group, chroma, terms, width, sums)
                 : ConvertRows<false, 1>(group, chroma, terms, width, sums);
}

void ConvertWideRowsSse2(const RowGroup& group, const ChromaRow& chroma, const BgraCoefficients& coefficients,
                         uint32_t width, BgraSums& sums) {
    const bool hasAlpha = group.a[0] != nullptr;
    if (chroma.shift == 0)
        hasAlpha ? ConvertWideRows<true, 0>(group, chroma, coefficients, width, sums)
                 : ConvertWideRows<false, 0>(group, chroma, coefficients, width, sums);
    else
        hasAlpha ? ConvertWideRows<true, 1>(group, chroma, coefficients, width, sums)
                 : ConvertWideRows<false, 1>(group, chroma, coefficients, width, sums);
}

bool CpuHasSse2() {
#if defined(__x86_64__) || defined(_M_X64)
    return true;  // part of the 64-bit instruction set
#elif defined(_MSC_VER) && !defined(__clang__)
    int registers[4];
    __cpuid(registers, 1);
    return (registers[3] & (1 << 26)) != 0;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
#endif
}

#else

void ConvertRowsSse2(const RowGroup&, const ChromaRow&, const VectorTerms&, uint32_t, BgraSums&) {}
void ConvertWideRowsSse2(const RowGroup&, const ChromaRow&, const BgraCoefficients&, uint32_t, BgraSums&) {}
bool CpuHasSse2() { return false; }

#endif

}  // namespace BgraKernels
