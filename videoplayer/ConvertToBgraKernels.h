// What the BGRA conversion's vector kernels share (ConvertToBgra.cpp, ConvertToBgraSse2.cpp):
// the chroma row a pixel row reads, the fixed-point terms in the form the kernels take them,
// and each kernel's entry for a group of rows. Internal to the conversion.
#pragma once

#include <cstdint>

#include "ConvertToBgraReference.h"
#include "Metadata.h"

namespace BgraKernels {

// The vector kernels take 8-bit Y'CbCr pictures and keep pixels in 16-bit lanes, still
// rounding exactly like the 32-bit equations. With luma = 65536 + lumaFraction, a channel is
//   floor((luma × Y + Q) / 65536) = Y + hi(lumaFraction × Y) + hi(Q) + carry,
// where Q is the channel's chroma products plus every constant (the rounding, the luma black
// level and the chroma zero), hi(x) is floor(x / 65536), lo(x) = x − 65536 × hi(x), and carry
// is 1 when lo(lumaFraction × Y) + lo(Q) reaches 65536. Q is formed once per chroma sample in
// 32-bit lanes by multiply-adds of 16-bit coefficients: each chroma coefficient is split into a
// 16-bit part and a multiple of 65536, added as the sample shifted: blue's Cb coefficient
// leaves 2 × Cb × 65536, green's Cr coefficient −Cr × 65536 or nothing, red's Cr coefficient
// Cr × 65536 or 2 × Cr × 65536 (every matrix and range here splits so). Green's Cb coefficient
// fits a word as it is.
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

// Every term one picture's conversion needs, repeated across a 256-bit vector (the SSE2 kernel
// reads the first 128 bits). Built once per range of rows from its BgraCoefficients.
struct VectorTerms {
    // Multiply-add coefficients for (Cb, Cr) word pairs, Cb in the lower half: the 16-bit parts.
    VectorConstant blueParts, greenParts, redParts;
    // Q's constant per channel, per 32-bit lane.
    VectorConstant blueOffset, greenOffset, redOffset;
    VectorConstant greenCrMask;   // all ones: green takes −Cr × 65536; zero: nothing
    VectorConstant redCrShift;    // the shift count (0 or 1) of Cr × 65536 for red, in the first byte
    VectorConstant lumaFractions;  // lumaFraction in every word
};

// False when the vector kernels cannot take these coefficients (more than 8 bits, Rgb planes,
// or a luma coefficient below 65536); `terms` is then left alone.
bool VectorTermsFor(const BgraCoefficients& coefficients, VectorTerms* terms);

// The chroma that one pixel row reads: column x takes sample x >> shift.
struct ChromaRow {
    const uint8_t* u;
    const uint8_t* v;
    uint32_t shift;
};

// Up to two rows that share one chroma row.
struct RowGroup {
    const uint8_t* y[2];
    const uint8_t* a[2];  // null without alpha
    uint8_t* out[2];
    uint32_t rows;
};

// Pixels [0, width) of the group, width a multiple of 16, chroma shift 0 or 1.
void ConvertRowsSse2(const RowGroup& group, const ChromaRow& chroma, const VectorTerms& terms, uint32_t width,
                     BgraSums& sums);
// The same for 16-bit samples of a Y'CbCr picture (equal luma terms), in 32-bit lanes.
void ConvertWideRowsSse2(const RowGroup& group, const ChromaRow& chroma, const BgraCoefficients& coefficients,
                         uint32_t width, BgraSums& sums);
bool CpuHasSse2();

}  // namespace BgraKernels
