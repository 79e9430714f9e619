// The SSE2 kernel of the BGRA conversion: for x86 CPUs without AVX2 (the 32-bit host's
// machines among them). The same 16-bit arithmetic as the AVX2 kernel, 8 pixels a vector,
// without byte shuffles (SSE2 has none): samples are spread with unpacks instead.
#include "ConvertToBgraKernels.h"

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

// Eight pixels from their luma (and alpha) words; streamed past the caches when kStream.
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

template <bool kHasAlpha, uint32_t kChromaShift>
void ConvertRows(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms, uint32_t width,
                 BgraSums& sums) {
    // Rows whose pixels start 16-byte aligned are streamed past the caches, as in the AVX2
    // kernel (ConvertToBgra.cpp says why).
    const bool aligned = ((reinterpret_cast<uintptr_t>(group.out[0]) |
                           reinterpret_cast<uintptr_t>(group.out[group.rows - 1])) & 15) == 0;
    if (group.rows == 2)
        aligned ? ConvertRows<kHasAlpha, kChromaShift, 2, true>(group, chroma, terms, width, sums)
                : ConvertRows<kHasAlpha, kChromaShift, 2, false>(group, chroma, terms, width, sums);
    else
        aligned ? ConvertRows<kHasAlpha, kChromaShift, 1, true>(group, chroma, terms, width, sums)
                : ConvertRows<kHasAlpha, kChromaShift, 1, false>(group, chroma, terms, width, sums);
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
bool CpuHasSse2() { return false; }

#endif

}  // namespace BgraKernels
