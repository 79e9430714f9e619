#include "ConvertToInt16.h"

// SSE2 is part of every x86-64 CPU; 32-bit x86 builds have it when they are compiled for it.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define VP_INT16_SSE2 1
#else
#define VP_INT16_SSE2 0
#endif

int16_t ConvertSampleToInt16(float sample) {
    const float scaled = sample * 32767.0f + 0.5f;
    // The clamp happens on the float: converting a float beyond the int range (or NaN) to an
    // integer is undefined. Within the range this gives exactly truncate-then-clamp.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    if (scaled != scaled) return 0;  // NaN
    return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

#if VP_INT16_SSE2
namespace {

// Eight samples by ConvertSampleToInt16's rule: NaN to 0 first (min and max would pass it on as
// a bound), the clamp on the float, truncation, and a pack that no longer needs to saturate.
inline __m128i ConvertEight(const float* in) {
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 top = _mm_set1_ps(32767.0f);
    const __m128 bottom = _mm_set1_ps(-32768.0f);
    __m128 low = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in), scale), half);
    __m128 high = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + 4), scale), half);
    low = _mm_max_ps(_mm_min_ps(_mm_and_ps(low, _mm_cmpord_ps(low, low)), top), bottom);
    high = _mm_max_ps(_mm_min_ps(_mm_and_ps(high, _mm_cmpord_ps(high, high)), top), bottom);
    return _mm_packs_epi32(_mm_cvttps_epi32(low), _mm_cvttps_epi32(high));
}

}  // namespace
#endif

void ConvertInterleavedToInt16(const float* interleaved, int16_t* out, uint64_t values) {
    uint64_t i = 0;
#if VP_INT16_SSE2
    for (; i + 8 <= values; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), ConvertEight(interleaved + i));
#endif
    for (; i < values; ++i) out[i] = ConvertSampleToInt16(interleaved[i]);
}
