// Float PCM from the decoders (nominally -1 … 1, interleaved as PcmGatherer gathers it) into
// interleaved signed 16-bit samples.
#pragma once

#include <cstdint>

// One sample: x × 32767 + 0.5 in single precision, truncated toward zero and clamped to the
// 16-bit range, so positive values round to nearest and negative values round toward zero
// (1.0 → 32767, -1.0 → -32766). Values beyond the range clamp and NaN gives 0, as a corrupt
// stream can yield either.
int16_t ConvertSampleToInt16(float sample);

// Writes interleaved[i] to out[i] for every i < values, by the rule above (eight at a time where
// the CPU has SSE2).
void ConvertInterleavedToInt16(const float* interleaved, int16_t* out, uint64_t values);
