#include "ConvertToInt16.h"

int16_t ConvertSampleToInt16(float sample) {
    const float scaled = sample * 32767.0f + 0.5f;
    // The clamp happens on the float: converting a float beyond the int range (or NaN) to an
    // integer is undefined. Within the range this gives exactly truncate-then-clamp.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    if (scaled != scaled) return 0;  // NaN
    return static_cast<int16_t>(static_cast<int32_t>(scaled));
}

void ConvertToInt16(const float* const* pcm, int16_t* out, uint32_t channels, uint32_t samples) {
    for (uint32_t c = 0; c < channels; ++c) {
        const float* source = pcm[c];
        int16_t* target = out + c;
        for (uint32_t s = 0; s < samples; ++s) target[uint64_t{s} * channels] = ConvertSampleToInt16(source[s]);
    }
}

void ConvertInterleavedToInt16(const float* interleaved, int16_t* out, uint64_t values) {
    for (uint64_t i = 0; i < values; ++i) out[i] = ConvertSampleToInt16(interleaved[i]);
}
