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
// ((width + shiftX) >> shiftX) × ((height + shiftY) >> shiftY) samples, as the decoder stores
// them), so that a read outside any plane runs off a heap block, which the address-sanitizer
// build reports. Samples are held as 16-bit values and stored in the layout's sample size.
class PlanarPicture {
public:
    PlanarPicture(uint32_t width, uint32_t height, YuvLayout layout, bool withAlpha)
        : chromaWidth(ChromaExtent(width, layout.chromaShiftX)),
          chromaHeight(ChromaExtent(height, layout.chromaShiftY)),
          y(size_t{width} * height),
          u(size_t{chromaWidth} * chromaHeight),
          v(u.size()),
          a(withAlpha ? y.size() : 0) {
        m_frame.width = width;
        m_frame.height = height;
        m_frame.timestamp = 0;
        m_frame.layout = layout;
        m_frame.matrix = YuvMatrix::Bt601;
        m_frame.range = YuvRange::Limited;
        m_frame.yStride = width * layout.SampleBytes();
        m_frame.uvStride = chromaWidth * layout.SampleBytes();
        m_frame.aStride = withAlpha ? width : 0;
    }
    // 8-bit, chroma subsampled by 2^shift both ways.
    PlanarPicture(uint32_t width, uint32_t height, uint32_t chromaShift, bool withAlpha)
        : PlanarPicture(width, height, YuvLayout{chromaShift, chromaShift, 8}, withAlpha) {}

    const YuvFrame& Frame() {
        m_stored[0] = Stored(y);
        m_stored[1] = Stored(u);
        m_stored[2] = Stored(v);
        m_frame.y = m_stored[0].data();
        m_frame.u = m_stored[1].data();
        m_frame.v = m_stored[2].data();
        m_frame.a = a.empty() ? nullptr : a.data();
        return m_frame;
    }
    void SetColour(YuvMatrix matrix, YuvRange range) {
        m_frame.matrix = matrix;
        m_frame.range = range;
    }
    uint32_t Width() const { return m_frame.width; }
    uint32_t Height() const { return m_frame.height; }
    const YuvLayout& Layout() const { return m_frame.layout; }

    void Fill(uint16_t luma, uint16_t cb, uint16_t cr) {
        std::fill(y.begin(), y.end(), luma);
        std::fill(u.begin(), u.end(), cb);
        std::fill(v.begin(), v.end(), cr);
    }
    // Samples anywhere in 0 .. 2^bitDepth − 1; alpha anywhere in a byte.
    void Randomise(std::mt19937& random) {
        const uint32_t mask = (1u << m_frame.layout.bitDepth) - 1;
        for (auto* plane : {&y, &u, &v})
            for (uint16_t& sample : *plane) sample = static_cast<uint16_t>(random() & mask);
        for (uint8_t& sample : a) sample = static_cast<uint8_t>(random());
    }

    const uint32_t chromaWidth;
    const uint32_t chromaHeight;
    std::vector<uint16_t> y, u, v;
    std::vector<uint8_t> a;

private:
    std::vector<uint8_t> Stored(const std::vector<uint16_t>& samples) const {
        const uint32_t bytes = m_frame.layout.SampleBytes();
        std::vector<uint8_t> stored(samples.size() * bytes);
        for (size_t index = 0; index < samples.size(); ++index) {
            if (bytes == 1)
                stored[index] = static_cast<uint8_t>(samples[index]);
            else
                std::memcpy(&stored[2 * index], &samples[index], 2);
        }
        return stored;
    }

    YuvFrame m_frame{};
    std::vector<uint8_t> m_stored[3];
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

// 4:4:4, 4:2:0, 4:2:2 and 4:4:0 at a bit depth.
std::vector<YuvLayout> EveryChromaLayout(uint32_t bitDepth = 8) {
    return {YuvLayout{0, 0, bitDepth}, YuvLayout{1, 1, bitDepth}, YuvLayout{1, 0, bitDepth},
            YuvLayout{0, 1, bitDepth}};
}

std::string LayoutName(const YuvLayout& layout) {
    return "shifts " + std::to_string(layout.chromaShiftX) + "," + std::to_string(layout.chromaShiftY) + " " +
           std::to_string(layout.bitDepth) + "-bit";
}

struct Colour {
    YuvMatrix matrix;
    YuvRange range;
};

// Every matrix in both ranges.
std::vector<Colour> EveryColour() {
    std::vector<Colour> colours;
    for (YuvMatrix matrix : {YuvMatrix::Bt601, YuvMatrix::Bt709, YuvMatrix::Bt2020, YuvMatrix::Smpte240, YuvMatrix::Rgb})
        for (YuvRange range : {YuvRange::Limited, YuvRange::Full}) colours.push_back({matrix, range});
    return colours;
}

std::string ColourName(const Colour& colour) {
    return "matrix " + std::to_string(static_cast<int>(colour.matrix)) +
           (colour.range == YuvRange::Full ? " full" : " limited");
}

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
        for (const YuvLayout& layout : EveryChromaLayout()) {
            SCOPED_TRACE("Y " + std::to_string(c.y) + " U " + std::to_string(c.u) + " V " + std::to_string(c.v) +
                         " " + LayoutName(layout));
            PlanarPicture in(38, 5, layout, false);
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
// always changes the pixel.
void NumberChromaSamples(PlanarPicture& in) {
    for (size_t sample = 0; sample < in.u.size(); ++sample) {
        in.u[sample] = static_cast<uint16_t>(80 + (sample * 37) % 97);
        in.v[sample] = static_cast<uint16_t>(80 + (sample * 53) % 97);
    }
    for (size_t index = 0; index < in.y.size(); ++index) in.y[index] = static_cast<uint16_t>(100 + index % 50);
}

// The 4:4:4 picture in which pixel (x, r) carries chroma sample (x >> shiftX, r >> shiftY) of `in`.
PlanarPicture WithChromaOfEachPixel(const PlanarPicture& in) {
    PlanarPicture expanded(in.Width(), in.Height(), 0, false);
    expanded.y = in.y;
    for (uint32_t r = 0; r < in.Height(); ++r)
        for (uint32_t x = 0; x < in.Width(); ++x) {
            const size_t index = size_t{r} * in.Width() + x;
            const size_t sample =
                size_t{r >> in.Layout().chromaShiftY} * in.chromaWidth + (x >> in.Layout().chromaShiftX);
            expanded.u[index] = in.u[sample];
            expanded.v[index] = in.v[sample];
        }
    return expanded;
}

// Pixel (x, r) reads chroma sample (x >> shiftX, r >> shiftY) in every layout, on sizes with
// vector steps, tails and odd edges: an odd size's last column or row reads the decoder's last,
// half-covered sample, and a picture of one pixel reads its one sample.
TEST_P(EveryConversion, PixelsReadTheirChromaSampleInEveryLayoutAndSize) {
    for (const YuvLayout& layout : EveryChromaLayout())
        for (uint32_t width : {1u, 2u, 3u, 16u, 17u, 31u, 33u, 47u, 64u, 95u})
            for (uint32_t height : {1u, 2u, 3u, 6u, 7u}) {
                SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " " + LayoutName(layout));
                PlanarPicture in(width, height, layout, false);
                NumberChromaSamples(in);
                PlanarPicture expected = WithChromaOfEachPixel(in);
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
    // The colours a triple test goes through: every one given on the kernels themselves; the
    // default choice and the split run those same kernels (only the banding differs, which the
    // colour does not touch), so BT.601 limited range alone there.
    std::vector<Colour> ColoursFor(const std::vector<Colour>& colours) const {
        if (GetParam() == Conversion::Default || GetParam() == Conversion::Split)
            return {Colour{YuvMatrix::Bt601, YuvRange::Limited}};
        return colours;
    }
    // The picture once per Cr value, every chroma sample set to it.
    void ExpectSameAsReferenceForEveryCr(PlanarPicture& in) {
        for (uint32_t cr = 0; cr < 256; ++cr) {
            SCOPED_TRACE("Cr " + std::to_string(cr));
            std::fill(in.v.begin(), in.v.end(), static_cast<uint16_t>(cr));
            ExpectSameAsReference(in);
            if (HasFatalFailure()) return;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(ConvertToBgra, EveryKernel,
                         testing::Values(Conversion::Portable, Conversion::Sse2, Conversion::Avx2,
                                         Conversion::Default, Conversion::Split),
                         ConversionName);

// All 2^24 (Y, Cb, Cr) triples in every matrix and range: one 256 × 256 picture per Cr, Y along
// the row, Cb down the column.
TEST_P(EveryKernel, EveryTripleInFourFourFour) {
    PlanarPicture in(256, 256, 0, false);
    for (uint32_t row = 0; row < 256; ++row)
        for (uint32_t x = 0; x < 256; ++x) {
            in.y[row * 256 + x] = static_cast<uint16_t>(x);
            in.u[row * 256 + x] = static_cast<uint16_t>(row);
        }
    for (const Colour& colour : ColoursFor(EveryColour())) {
        SCOPED_TRACE(ColourName(colour));
        in.SetColour(colour.matrix, colour.range);
        ExpectSameAsReferenceForEveryCr(in);
        if (HasFatalFailure()) return;
    }
}

// All 2^24 triples through the 4:2:0 kernel, in the colours met most (BT.601 and BT.709 limited,
// BT.601 full range): one 128 × 512 picture per Cr, whose chroma row holds one Cb and whose 64
// chroma columns each cover 4 of the 256 luma values.
TEST_P(EveryKernel, EveryTripleInFourTwoZero) {
    PlanarPicture in(128, 512, 1, false);
    for (uint32_t row = 0; row < 512; ++row)
        for (uint32_t x = 0; x < 128; ++x)
            in.y[row * 128 + x] = static_cast<uint16_t>(4 * (x >> 1) + 2 * (row & 1) + (x & 1));
    for (uint32_t chromaRow = 0; chromaRow < 256; ++chromaRow)
        std::fill_n(in.u.begin() + chromaRow * 64, 64, static_cast<uint16_t>(chromaRow));
    for (const Colour& colour : ColoursFor({Colour{YuvMatrix::Bt601, YuvRange::Limited},
                                            Colour{YuvMatrix::Bt709, YuvRange::Limited},
                                            Colour{YuvMatrix::Bt601, YuvRange::Full}})) {
        SCOPED_TRACE(ColourName(colour));
        in.SetColour(colour.matrix, colour.range);
        ExpectSameAsReferenceForEveryCr(in);
        if (HasFatalFailure()) return;
    }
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
            YuvFrame frame = in.Frame();
            auto bytesOf = [](const uint8_t* plane, size_t size) { return std::vector<uint8_t>(plane, plane + size); };
            std::vector<uint8_t> y = padded(bytesOf(frame.y, in.y.size()), kWidth, kHeight, kWidth + kPadding);
            std::vector<uint8_t> u = padded(bytesOf(frame.u, in.u.size()), chromaWidth, chromaRows, chromaWidth + kPadding);
            std::vector<uint8_t> v = padded(bytesOf(frame.v, in.v.size()), chromaWidth, chromaRows, chromaWidth + kPadding);
            std::vector<uint8_t> a = padded(in.a, kWidth, kHeight, kWidth + kPadding);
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

// Every layout at every bit depth in every colour, on random pictures with vector steps, tails
// and odd edges; 16-bit samples beyond the bit depth (which no decoder writes) are read as the
// largest sample, alike.
TEST_P(EveryKernel, EveryLayoutDepthAndColour) {
    std::mt19937 random(4321);
    for (uint32_t bitDepth : {8u, 10u, 12u})
        for (const YuvLayout& layout : EveryChromaLayout(bitDepth))
            for (const Colour& colour : EveryColour())
                for (PictureSize size : {PictureSize{1, 1}, PictureSize{35, 7}, PictureSize{130, 66}}) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                                 LayoutName(layout) + " " + ColourName(colour));
                    PlanarPicture in(size.width, size.height, layout, bitDepth == 10);
                    in.SetColour(colour.matrix, colour.range);
                    in.Randomise(random);
                    if (bitDepth > 8) in.y[0] = in.u[0] = in.v.back() = 0xFFFF;
                    ExpectSameAsReference(in);
                    if (HasFatalFailure()) return;
                }
}

}  // namespace
