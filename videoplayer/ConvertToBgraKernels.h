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
// 16-bit part and a small multiple of 65536, the multiples' sum going in shifted by 16.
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

// One channel's Q: multiply-add coefficients for (Cb, Cr) word pairs, Cb in the lower half.
struct ChannelConstants {
    VectorConstant parts;      // 16-bit parts of the Cb and Cr coefficients
    VectorConstant multiples;  // the multiples of 65536 that the parts leave over
    VectorConstant offset;     // Q's constant, per 32-bit lane
};

// Every term one picture's conversion needs, repeated across a 256-bit vector (the SSE2 kernel
// reads the first 128 bits). Built once per range of rows from its BgraCoefficients.
struct VectorTerms {
    ChannelConstants blue, green, red;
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
bool CpuHasSse2();

}  // namespace BgraKernels
