// The conversion stage's inner loop: a planar YuvFrame into the BGRA8 pixels and average colour
// of a VideoFrame, byte for byte equal to ConvertToBgraReference, on the fastest kernel the CPU
// offers. Called on the decoder's conversion threads (BgraConverter); it keeps no state between
// calls.
#pragma once

#include "ConvertToBgraReference.h"
#include "Metadata.h"

// Fills out.pixels (BGRA8, pitch width × 4) and out.averageColour. The caller has set out's
// width, height and timestamp to in's and allocated its pixel block. Reads each plane's rows
// their stride apart and never outside a plane.
void ConvertToBgra(const YuvFrame& in, VideoFrame& out);

// The kernels behind ConvertToBgra, selectable so that tests and benchmarks reach each of them.
// Portable runs everywhere; Sse2 needs an x86 CPU with SSE2 (every 64-bit one), Avx2 one with
// AVX2; the best one the CPU has is chosen at run time.
enum class BgraKernel { Portable, Sse2, Avx2 };

bool IsBgraKernelAvailable(BgraKernel kernel);

// ConvertToBgra on one kernel; an unavailable kernel falls back to Portable.
void ConvertToBgraWith(BgraKernel kernel, const YuvFrame& in, VideoFrame& out);

// The kernel ConvertToBgra uses: the fastest this CPU has.
BgraKernel BestBgraKernel();

// Rows [firstRow, endRow) of out.pixels, their written bytes added to `sums`; out.averageColour
// is left alone (StoreAverageColour makes it from the sums of every row). Ranges that do not
// overlap may be converted on different threads at once: each call writes only its own rows,
// and its stores are complete when it returns. Byte for byte what ConvertToBgraWith writes.
void ConvertRowsToBgra(BgraKernel kernel, const YuvFrame& in, VideoFrame& out, uint32_t firstRow, uint32_t endRow,
                       BgraSums& sums);
