// Float PCM from the decoders (nominally -1 … 1: one array per channel from the Vorbis synthesis,
// interleaved from Opus) into interleaved signed 16-bit samples.
#pragma once

#include <cstdint>

// One sample: x × 32767 + 0.5 in single precision, truncated toward zero and clamped to the
// 16-bit range, so positive values round to nearest and negative values round toward zero
// (1.0 → 32767, -1.0 → -32766). Values beyond the range clamp and NaN gives 0, as a corrupt
// stream can yield either.
int16_t ConvertSampleToInt16(float sample);

// Writes pcm[c][s] to out[s × channels + c] for every channel c < channels and sample s < samples.
void ConvertToInt16(const float* const* pcm, int16_t* out, uint32_t channels, uint32_t samples);

// Writes interleaved[i] to out[i] for every i < values, by the rule above (eight at a time where
// the CPU has SSE2).
void ConvertInterleavedToInt16(const float* interleaved, int16_t* out, uint64_t values);
