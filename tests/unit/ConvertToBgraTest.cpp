#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BgraConverter.h"
#include "ConvertToBgra.h"
#include "ConvertToBgraReference.h"
#include "Metadata.h"

namespace {

// A planar picture whose planes are separate blocks of exactly the stored size (chroma:
// (width >> shift) × (height >> shift) bytes), so that a read outside any plane runs off a heap
// block, which the address-sanitizer build reports.
class PlanarPicture {
public:
    PlanarPicture(uint32_t width, uint32_t height, uint32_t chromaShift, bool withAlpha)
        : chromaWidth(width >> chromaShift),
          chromaHeight(height >> chromaShift),
          y(size_t{width} * height),
          u(size_t{chromaWidth} * chromaHeight),
          v(u.size()),
          a(withAlpha ? y.size() : 0) {
        m_frame.width = width;
        m_frame.height = height;
        m_frame.timestamp = 0;
        m_frame.chromaShift = chromaShift;
        m_frame.yStride = width;
        m_frame.uvStride = chromaWidth;
        m_frame.aStride = withAlpha ? width : 0;
    }

    const YuvFrame& Frame() {
        m_frame.y = y.data();
        m_frame.u = u.data();
        m_frame.v = v.data();
        m_frame.a = a.empty() ? nullptr : a.data();
        return m_frame;
    }
    uint32_t Width() const { return m_frame.width; }
    uint32_t Height() const { return m_frame.height; }

    void Fill(uint8_t luma, uint8_t cb, uint8_t cr) {
        std::fill(y.begin(), y.end(), luma);
        std::fill(u.begin(), u.end(), cb);
        std::fill(v.begin(), v.end(), cr);
    }
    void Randomise(std::mt19937& random) {
        for (auto* plane : {&y, &u, &v, &a})
            for (uint8_t& sample : *plane) sample = static_cast<uint8_t>(random());
    }

    const uint32_t chromaWidth;
    const uint32_t chromaHeight;
    std::vector<uint8_t> y, u, v, a;

private:
    YuvFrame m_frame{};
};

// A BGRA picture whose bytes start as `fill`, so that a pixel left unwritten shows up.
class BgraPicture {
public:
    BgraPicture(uint32_t width, uint32_t height, uint8_t fill = 0x5A) : pixels(size_t{width} * height * 4, fill) {
        m_frame.width = width;
        m_frame.height = height;
        m_frame.timestamp = 0;
        for (float& channel : m_frame.averageColour) channel = -1.0f;
    }
    VideoFrame& Frame() {
        m_frame.pixels = pixels.data();
        return m_frame;
    }
    const float* Average() const { return m_frame.averageColour; }
    const uint8_t* Pixel(uint32_t x, uint32_t row) const { return &pixels[(size_t{row} * m_frame.width + x) * 4]; }

    std::vector<uint8_t> pixels;

private:
    VideoFrame m_frame{};
};

// Every way to convert: the reference, each kernel, the default choice, and the default kernel
// with every picture taller than one band of rows split across two threads.
enum class Conversion { Reference, Portable, Sse2, Avx2, Default, Split };

std::string ConversionName(const testing::TestParamInfo<Conversion>& info) {
    switch (info.param) {
        case Conversion::Reference: return "Reference";
        case Conversion::Portable: return "Portable";
        case Conversion::Sse2: return "Sse2";
        case Conversion::Avx2: return "Avx2";
        case Conversion::Default: return "Default";
        case Conversion::Split: return "Split";
    }
    return "Unknown";
}

bool IsAvailable(Conversion conversion) {
    if (conversion == Conversion::Sse2) return IsBgraKernelAvailable(BgraKernel::Sse2);
    return conversion != Conversion::Avx2 || IsBgraKernelAvailable(BgraKernel::Avx2);
}

void Convert(Conversion conversion, const YuvFrame& in, VideoFrame& out) {
    switch (conversion) {
        case Conversion::Reference: ConvertToBgraReference(in, out); break;
        case Conversion::Portable: ConvertToBgraWith(BgraKernel::Portable, in, out); break;
        case Conversion::Sse2: ConvertToBgraWith(BgraKernel::Sse2, in, out); break;
        case Conversion::Avx2: ConvertToBgraWith(BgraKernel::Avx2, in, out); break;
        case Conversion::Default: ConvertToBgra(in, out); break;
        case Conversion::Split: {
            BgraConverter converter(BestBgraKernel(), 0);
            converter.Convert(in, out);
            break;
        }
    }
}

void Convert(Conversion conversion, PlanarPicture& in, BgraPicture& out) {
    Convert(conversion, in.Frame(), out.Frame());
}

class EveryConversion : public testing::TestWithParam<Conversion> {
protected:
    void SetUp() override {
        if (!IsAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the kernel's instructions";
    }
    BgraPicture Converted(PlanarPicture& in) {
        BgraPicture out(in.Width(), in.Height());
        Convert(GetParam(), in, out);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(ConvertToBgra, EveryConversion,
                         testing::Values(Conversion::Reference, Conversion::Portable, Conversion::Sse2,
                                         Conversion::Avx2, Conversion::Default, Conversion::Split),
                         ConversionName);

struct ColourCase {
    uint8_t y, u, v;
    uint8_t blue, green, red;
};

// Uniform pictures in both layouts, wide enough for vector steps plus a tail of single pixels.
TEST_P(EveryConversion, FixedPointEquationsRoundAndClamp) {
    const ColourCase cases[] = {
        {16, 128, 128, 0, 0, 0},         // black level
        {235, 128, 128, 255, 255, 255},  // white level
        {255, 128, 128, 255, 255, 255},  // above white, clamped
        {81, 90, 240, 0, 0, 254},        // blue and green clamped up from −1
        {41, 240, 110, 255, 0, 0},       // pure blue
        {0, 128, 128, 0, 0, 0},          // below black, clamped up from −19
        {20, 128, 128, 5, 5, 5},         // 4.66 rounds to nearest, not down
    };
    for (const ColourCase& c : cases) {
        for (uint32_t shift : {0u, 1u}) {
            SCOPED_TRACE("Y " + std::to_string(c.y) + " U " + std::to_string(c.u) + " V " + std::to_string(c.v) +
                         " chroma shift " + std::to_string(shift));
            PlanarPicture in(38, 5, shift, false);
            in.Fill(c.y, c.u, c.v);
            BgraPicture out = Converted(in);
            for (uint32_t row = 0; row < in.Height(); ++row)
                for (uint32_t x = 0; x < in.Width(); ++x) {
                    const uint8_t* pixel = out.Pixel(x, row);
                    ASSERT_EQ(pixel[0], c.blue) << "at " << x << "," << row;
                    ASSERT_EQ(pixel[1], c.green) << "at " << x << "," << row;
                    ASSERT_EQ(pixel[2], c.red) << "at " << x << "," << row;
                    ASSERT_EQ(pixel[3], 255) << "at " << x << "," << row;
                }
        }
    }
}

// Gives every stored chroma sample its own (Cb, Cr) within a range where a different sample
// always changes the pixel, and returns the sample index of (column, row), or −1 for neutral.
void NumberChromaSamples(PlanarPicture& in) {
    for (size_t sample = 0; sample < in.u.size(); ++sample) {
        in.u[sample] = static_cast<uint8_t>(80 + (sample * 37) % 97);
        in.v[sample] = static_cast<uint8_t>(80 + (sample * 53) % 97);
    }
    for (size_t index = 0; index < in.y.size(); ++index) in.y[index] = static_cast<uint8_t>(100 + index % 50);
}

// The 4:4:4 picture in which pixel (x, r) carries the 4:2:0 chroma sample (column[x], row[r]),
// or neutral chroma when the lists are empty.
PlanarPicture WithChromaAt(const PlanarPicture& in, const std::vector<uint32_t>& column,
                           const std::vector<uint32_t>& row) {
    PlanarPicture expanded(in.Width(), in.Height(), 0, false);
    expanded.y = in.y;
    for (uint32_t r = 0; r < in.Height(); ++r)
        for (uint32_t x = 0; x < in.Width(); ++x) {
            const size_t index = size_t{r} * in.Width() + x;
            const bool neutral = column.empty() || row.empty();
            const size_t sample = neutral ? 0 : size_t{row[r]} * in.chromaWidth + column[x];
            expanded.u[index] = neutral ? 128 : in.u[sample];
            expanded.v[index] = neutral ? 128 : in.v[sample];
        }
    return expanded;
}

struct SamplingCase {
    uint32_t width, height;
    std::vector<uint32_t> chromaColumn;  // per pixel column; empty: neutral chroma
    std::vector<uint32_t> chromaRow;     // per pixel row
};

TEST_P(EveryConversion, FourTwoZeroPixelsReadTheirChromaSample) {
    const SamplingCase cases[] = {
        {2, 2, {0, 0}, {0, 0}},           // one sample for all four pixels
        {2, 4, {0, 0}, {0, 0, 1, 1}},     // the chroma row advances after every odd row
        {2, 5, {0, 0}, {0, 0, 1, 1, 1}},  // the last row reuses the last stored chroma row
        {3, 2, {0, 0, 0}, {0, 0}},        // odd width: the last column reuses the last sample
        {5, 3, {0, 0, 1, 1, 1}, {0, 0, 0}},
        {1, 4, {}, {}},  // one pixel wide: no stored chroma column
        {4, 1, {}, {}},  // one pixel high: no stored chroma row
        {1, 1, {}, {}},
        {33, 1, {}, {}},  // one pixel high and wide enough for vector steps
    };
    for (const SamplingCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PlanarPicture in(c.width, c.height, 1, false);
        NumberChromaSamples(in);
        PlanarPicture expected = WithChromaAt(in, c.chromaColumn, c.chromaRow);
        EXPECT_EQ(Converted(in).pixels, Converted(expected).pixels);
    }
}

// The same rule on sizes with vector steps, tails and odd edges:
// column min(x >> 1, width/2 − 1), row min(r >> 1, height/2 − 1).
TEST_P(EveryConversion, FourTwoZeroSamplingHoldsAtEverySize) {
    for (uint32_t width : {2u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 95u})
        for (uint32_t height : {2u, 3u, 6u, 7u}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            PlanarPicture in(width, height, 1, false);
            NumberChromaSamples(in);
            std::vector<uint32_t> column(width), row(height);
            for (uint32_t x = 0; x < width; ++x) column[x] = std::min(x >> 1, in.chromaWidth - 1);
            for (uint32_t r = 0; r < height; ++r) row[r] = std::min(r >> 1, in.chromaHeight - 1);
            PlanarPicture expected = WithChromaAt(in, column, row);
            EXPECT_EQ(Converted(in).pixels, Converted(expected).pixels);
        }
}

struct PictureSize {
    uint32_t width, height;
};

TEST_P(EveryConversion, WithoutAlphaPlaneAlphaIsOpaqueAndAveragesExactlyOne) {
    std::mt19937 random(7);
    for (uint32_t shift : {0u, 1u})
        for (PictureSize size : {PictureSize{1, 1}, PictureSize{3, 3}, PictureSize{17, 5}, PictureSize{640, 360}}) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " shift " +
                         std::to_string(shift));
            PlanarPicture in(size.width, size.height, shift, false);
            in.Randomise(random);
            BgraPicture out = Converted(in);
            for (size_t index = 3; index < out.pixels.size(); index += 4) ASSERT_EQ(out.pixels[index], 255);
            EXPECT_EQ(out.Average()[3], 1.0f);
        }
}

TEST_P(EveryConversion, AlphaPlaneBecomesTheFourthByte) {
    std::mt19937 random(11);
    for (uint32_t shift : {0u, 1u}) {
        PlanarPicture in(35, 4, shift, true);
        in.Randomise(random);
        BgraPicture out = Converted(in);
        uint64_t alphaSum = 0;
        for (size_t index = 0; index < in.a.size(); ++index) {
            ASSERT_EQ(out.pixels[index * 4 + 3], in.a[index]) << "pixel " << index;
            alphaSum += in.a[index];
        }
        EXPECT_FLOAT_EQ(out.Average()[3],
                        static_cast<float>(static_cast<double>(alphaSum) / 255.0 / static_cast<double>(in.a.size())));
    }
}

// The means come out as R, G, B, A, each byte / 255.
TEST_P(EveryConversion, AverageColourIsTheMeanOfEachChannel) {
    for (uint32_t shift : {0u, 1u}) {
        PlanarPicture in(20, 6, shift, true);
        in.Fill(81, 90, 240);  // B 0, G 0, R 254
        // Half the pixels fully transparent, half opaque.
        for (size_t index = 0; index < in.a.size(); ++index) in.a[index] = index % 2 ? 255 : 0;
        BgraPicture out = Converted(in);
        EXPECT_FLOAT_EQ(out.Average()[0], 254.0f / 255.0f);
        EXPECT_EQ(out.Average()[1], 0.0f);
        EXPECT_EQ(out.Average()[2], 0.0f);
        EXPECT_FLOAT_EQ(out.Average()[3], 0.5f);

        in.Fill(41, 240, 110);  // B 255, G 0, R 0
        out = Converted(in);
        EXPECT_EQ(out.Average()[0], 0.0f);
        EXPECT_EQ(out.Average()[1], 0.0f);
        EXPECT_EQ(out.Average()[2], 1.0f);
    }
}

// The fast kernels against the reference, byte for byte and average for average.
class EveryKernel : public testing::TestWithParam<Conversion> {
protected:
    void SetUp() override {
        if (!IsAvailable(GetParam())) GTEST_SKIP() << "this CPU lacks the kernel's instructions";
    }
    void ExpectSameAsReference(PlanarPicture& in) {
        BgraPicture expected(in.Width(), in.Height(), 0x00);
        ConvertToBgraReference(in.Frame(), expected.Frame());
        BgraPicture actual(in.Width(), in.Height(), 0xFF);
        Convert(GetParam(), in, actual);
        ASSERT_EQ(actual.pixels.size(), expected.pixels.size());
        if (actual.pixels != expected.pixels) {
            for (size_t index = 0; index < actual.pixels.size(); ++index)
                ASSERT_EQ(actual.pixels[index], expected.pixels[index])
                    << "byte " << index % 4 << " of pixel " << index / 4 % in.Width() << "," << index / 4 / in.Width();
        }
        EXPECT_EQ(std::memcmp(actual.Average(), expected.Average(), sizeof(float) * 4), 0)
            << actual.Average()[0] << " " << actual.Average()[1] << " " << actual.Average()[2] << " "
            << actual.Average()[3];
    }
    // The picture once per Cr value, every chroma sample set to it.
    void ExpectSameAsReferenceForEveryCr(PlanarPicture& in) {
        for (uint32_t cr = 0; cr < 256; ++cr) {
            SCOPED_TRACE("Cr " + std::to_string(cr));
            std::fill(in.v.begin(), in.v.end(), static_cast<uint8_t>(cr));
            ExpectSameAsReference(in);
            if (HasFatalFailure()) return;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(ConvertToBgra, EveryKernel,
                         testing::Values(Conversion::Portable, Conversion::Sse2, Conversion::Avx2,
                                         Conversion::Default, Conversion::Split),
                         ConversionName);

// All 2^24 (Y, Cb, Cr) triples: one 256 × 256 picture per Cr, Y along the row, Cb down the column.
TEST_P(EveryKernel, EveryTripleInFourFourFour) {
    PlanarPicture in(256, 256, 0, false);
    for (uint32_t row = 0; row < 256; ++row)
        for (uint32_t x = 0; x < 256; ++x) {
            in.y[row * 256 + x] = static_cast<uint8_t>(x);
            in.u[row * 256 + x] = static_cast<uint8_t>(row);
        }
    ExpectSameAsReferenceForEveryCr(in);
}

// All 2^24 triples through the 4:2:0 kernel: one 128 × 512 picture per Cr, whose chroma row
// holds one Cb and whose 64 chroma columns each cover 4 of the 256 luma values.
TEST_P(EveryKernel, EveryTripleInFourTwoZero) {
    PlanarPicture in(128, 512, 1, false);
    for (uint32_t row = 0; row < 512; ++row)
        for (uint32_t x = 0; x < 128; ++x)
            in.y[row * 128 + x] = static_cast<uint8_t>(4 * (x >> 1) + 2 * (row & 1) + (x & 1));
    for (uint32_t chromaRow = 0; chromaRow < 256; ++chromaRow)
        std::fill_n(in.u.begin() + chromaRow * 64, 64, static_cast<uint8_t>(chromaRow));
    ExpectSameAsReferenceForEveryCr(in);
}

// Planes whose rows are a stride apart (as in the decoder's picture buffers; an alpha stride of
// 0 repeats one row), converted into pixels at every alignment the vector stores meet, give
// the reference's bytes for the same picture with packed rows.
TEST_P(EveryKernel, PaddedPlanesAndAnyOutputAlignment) {
    std::mt19937 random(77);
    constexpr uint32_t kWidth = 67, kHeight = 5, kPadding = 29;
    for (uint32_t shift : {0u, 1u})
        for (bool repeatedAlpha : {false, true}) {
            PlanarPicture in(kWidth, kHeight, shift, true);
            in.Randomise(random);
            if (repeatedAlpha)
                for (uint32_t row = 1; row < kHeight; ++row)
                    std::copy_n(in.a.begin(), kWidth, in.a.begin() + size_t{row} * kWidth);
            BgraPicture expected(kWidth, kHeight);
            ConvertToBgraReference(in.Frame(), expected.Frame());

            auto padded = [](const std::vector<uint8_t>& plane, uint32_t width, uint32_t rows, uint32_t stride) {
                std::vector<uint8_t> copy(size_t{stride} * rows + width, 0xEE);
                for (uint32_t row = 0; row < rows; ++row)
                    std::copy_n(plane.begin() + size_t{row} * width, width, copy.begin() + size_t{row} * stride);
                return copy;
            };
            const uint32_t chromaWidth = in.chromaWidth, chromaRows = in.chromaHeight;
            std::vector<uint8_t> y = padded(in.y, kWidth, kHeight, kWidth + kPadding);
            std::vector<uint8_t> u = padded(in.u, chromaWidth, chromaRows, chromaWidth + kPadding);
            std::vector<uint8_t> v = padded(in.v, chromaWidth, chromaRows, chromaWidth + kPadding);
            std::vector<uint8_t> a = padded(in.a, kWidth, kHeight, kWidth + kPadding);
            YuvFrame frame = in.Frame();
            frame.y = y.data();
            frame.u = u.data();
            frame.v = v.data();
            frame.a = a.data();
            frame.yStride = kWidth + kPadding;
            frame.uvStride = chromaWidth + kPadding;
            frame.aStride = repeatedAlpha ? 0 : kWidth + kPadding;

            for (size_t offset : {0, 4, 16, 32, 48}) {
                SCOPED_TRACE("shift " + std::to_string(shift) + " output offset " + std::to_string(offset) +
                             (repeatedAlpha ? " repeated alpha row" : ""));
                std::vector<uint8_t> storage(expected.pixels.size() + 128);
                const auto base = reinterpret_cast<uintptr_t>(storage.data());
                uint8_t* pixels = storage.data() + ((64 - base % 64) % 64) + offset;
                BgraPicture actual(kWidth, kHeight);
                VideoFrame out = actual.Frame();
                out.pixels = pixels;
                Convert(GetParam(), frame, out);
                EXPECT_TRUE(std::equal(expected.pixels.begin(), expected.pixels.end(), pixels));
                EXPECT_EQ(std::memcmp(out.averageColour, expected.Average(), sizeof(float) * 4), 0);
            }
        }
}

TEST_P(EveryKernel, RandomPicturesOfOddAndEvenSizes) {
    const PictureSize sizes[] = {{1, 1},   {1, 9},   {9, 1},   {2, 2},    {3, 3},    {15, 9},    {16, 16},
                                 {17, 17}, {31, 2},  {33, 5},  {48, 3},   {64, 64},  {127, 33},  {33, 131},
                                 {1920, 1080}};
    std::mt19937 random(1234);
    for (PictureSize size : sizes)
        for (uint32_t shift : {0u, 1u})
            for (bool withAlpha : {false, true}) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " shift " +
                             std::to_string(shift) + (withAlpha ? " with alpha" : ""));
                PlanarPicture in(size.width, size.height, shift, withAlpha);
                in.Randomise(random);
                ExpectSameAsReference(in);
                if (HasFatalFailure()) return;
            }
}

}  // namespace
