// What the BGRA conversion's vector kernels share (ConvertToBgra.cpp, ConvertToBgraSse2.cpp):
// the chroma row a pixel row reads, the fixed-point terms, and each kernel's entry for a group
// of rows. Internal to the conversion.
#pragma once

#include <cstdint>

#include "ConvertToBgraReference.h"
#include "Metadata.h"

namespace BgraKernels {

using namespace Bt601;

// Each channel is floor((kLuma × Y + Q) / 65536) clamped to a byte, where Q is the channel's
// chroma products plus every constant: the rounding, the luma black level and the chroma zero.
constexpr int32_t kBlueOffset = kRounding - kLuma * kLumaBlack - kBlueFromCb * kChromaZero;
constexpr int32_t kGreenOffset = kRounding - kLuma * kLumaBlack + (kGreenFromCb + kGreenFromCr) * kChromaZero;
constexpr int32_t kRedOffset = kRounding - kLuma * kLumaBlack - kRedFromCr * kChromaZero;

// The vector kernels keep pixels in 16-bit lanes and still round exactly like the 32-bit
// equations. With kLuma = 65536 + kLumaFraction, a channel is
//   floor((kLuma × Y + Q) / 65536) = Y + hi(kLumaFraction × Y) + hi(Q) + carry,
// where hi(x) is floor(x / 65536), lo(x) = x − 65536 × hi(x), and carry is 1 when
// lo(kLumaFraction × Y) + lo(Q) reaches 65536. Q is formed once per chroma sample in 32-bit
// lanes by multiply-adds of 16-bit coefficients: each chroma coefficient is split into a 16-bit
// part and a small multiple of 65536, which is added as a shifted sample.
constexpr int32_t kLumaFraction = kLuma - 65536;
constexpr int32_t kBlueCbPart = kBlueFromCb - 2 * 65536;  // the rest: 2 × Cb × 65536
constexpr int32_t kGreenCrPart = 65536 - kGreenFromCr;    // the rest: −Cr × 65536
constexpr int32_t kRedCrPart = kRedFromCr - 2 * 65536;    // the rest: 2 × Cr × 65536
constexpr bool FitsInt16(int32_t value) { return value >= -32768 && value <= 32767; }
static_assert(FitsInt16(kLumaFraction) && FitsInt16(kBlueCbPart) && FitsInt16(-kGreenFromCb) &&
                  FitsInt16(kGreenCrPart) && FitsInt16(kRedCrPart),
              "16-bit multiply-add coefficients");

// The chroma that one pixel row reads: column x takes sample min(x >> shift, last).
struct ChromaRow {
    const uint8_t* u;
    const uint8_t* v;
    uint32_t shift;
    uint32_t last;
    bool stored;  // false: every pixel reads the one neutral sample
};

// Up to two rows that share one chroma row.
struct RowGroup {
    const uint8_t* y[2];
    const uint8_t* a[2];  // null without alpha
    uint8_t* out[2];
    uint32_t rows;
};

// Pixels [0, width) of the group, width a multiple of 16 whose chroma samples are all stored,
// chroma shift 0 or 1.
void ConvertRowsSse2(const RowGroup& group, const ChromaRow& chroma, uint32_t width, BgraSums& sums);
bool CpuHasSse2();

}  // namespace BgraKernels
