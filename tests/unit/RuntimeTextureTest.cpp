// The runtime's texture: region writes with a pitch, refused rectangles, the average colour,
// validity, and weak references emptied when it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "TestSupport.h"
#include "VireRuntimeObjects.h"
#include "VireWeak.h"

namespace {

TEST(RuntimeTexture, WriteRegionCopiesRowsAtTheirPitch) {
    TestSupport::MemoryBalance balance;
    ILumTextureProbe* texture = VireRuntime::CreateTexture(4, 3);
    ASSERT_NE(texture, nullptr);
    // A 2 x 2 source whose rows lie 12 bytes apart (8 bytes of pixels, 4 of padding).
    std::vector<uint8_t> source(24, 0xEE);
    // The rows start at bytes 0 and 12 and hold 1 to 8 and 11 to 18. The padding stays 0xEE, so a
    // copy that ignored the pitch would bring it into the texture.
    for (int i = 0; i < 8; ++i) source[i] = static_cast<uint8_t>(1 + i), source[12 + i] = static_cast<uint8_t>(11 + i);
    texture->WriteRegion(1, 1, 2, 2, source.data(), 12);
    const uint8_t* pixels = texture->GetPixels();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            // The texture's own rows are packed: 4 pixels of 4 bytes, 16 bytes a row, whatever the
            // source's pitch.
            const uint8_t* pixel = pixels + (y * 4 + x) * 4;
            bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            // At x = 2, y = 2 this is 11 + 1 * 4 = 15, and the pixel's last byte is 18. Pixels
            // outside the rectangle keep their zeros.
            int expected = inside ? (y == 1 ? 1 : 11) + (x - 1) * 4 : 0;
            EXPECT_EQ(pixel[0], expected);
            EXPECT_EQ(pixel[3], inside ? expected + 3 : 0);
        }
    EXPECT_EQ(texture->GetWriteCount(), 1);
    texture->Release();
}

// Rows as wide as the texture at the packed pitch go in as one block: only the rows asked for.
// A new texture reads black, small or large (one the system maps and zeroes as it is touched),
// also where it replaces one that was written.
TEST(RuntimeTexture, WholeRowsGoInAsOneBlockIntoATextureThatStartsBlack) {
    TestSupport::MemoryBalance balance;
    ILumTextureProbe* texture = VireRuntime::CreateTexture(4, 3);
    ASSERT_NE(texture, nullptr);
    std::vector<uint8_t> source(4 * 4, 0x5A);
    texture->WriteRegion(0, 1, 4, 1, source.data(), 16);
    const uint8_t* pixels = texture->GetPixels();
    // Row 1 is bytes 16 to 31; the rows before and after it must stay black.
    for (int i = 0; i < 4 * 3 * 4; ++i) ASSERT_EQ(pixels[i], i >= 16 && i < 32 ? 0x5A : 0) << i;
    // The large texture, 4,194,304 bytes, replaces the small one written above, and the 36-byte
    // one then replaces the large one after it was filled.
    for (int32_t side : {1024, 3}) {
        ASSERT_TRUE(texture->Resize(side, side));
        // The pixels are asked for again after each Resize, since the earlier pointer belongs to
        // the old size.
        pixels = texture->GetPixels();
        const size_t bytes = size_t{static_cast<uint32_t>(side)} * static_cast<uint32_t>(side) * 4;
        EXPECT_EQ(std::count(pixels, pixels + bytes, 0), static_cast<std::ptrdiff_t>(bytes)) << side;
        // Filling the whole texture checks the block copy and leaves non-zero bytes behind for the
        // next Resize to replace.
        std::vector<uint8_t> full(bytes, 0x11);
        texture->WriteRegion(0, 0, side, side, full.data(), side * 4);
        EXPECT_EQ(std::count(pixels, pixels + bytes, 0x11), static_cast<std::ptrdiff_t>(bytes)) << side;
    }
    texture->Release();
}

TEST(RuntimeTexture, RectanglesOutsideTheTextureAreNotWritten) {
    TestSupport::MemoryBalance balance;
    ILumTextureProbe* texture = VireRuntime::CreateTexture(4, 4);
    // 80 bytes cover the largest reads the cases describe, 5 pixels in one row or 5 rows of one
    // pixel.
    std::vector<uint8_t> source(4 * 5 * 4, 0xFF);
    struct Case {
        int32_t x, y, width, height, pitch;
    };
    // In order: too wide, too high, left of the edge, past the right edge (3 + 2 > 4), a pitch of
    // 4 for rows of 8 bytes, a negative width, and an x so large that adding the width overflows
    // 32 bits.
    const Case cases[] = {{0, 0, 5, 1, 20}, {0, 0, 1, 5, 4},  {-1, 0, 1, 1, 4}, {3, 3, 2, 1, 8},
                          {0, 0, 2, 2, 4},  {0, 0, -1, 1, 4}, {2147483647, 0, 1, 1, 4}};
    for (const Case& c : cases) texture->WriteRegion(c.x, c.y, c.width, c.height, source.data(), c.pitch);
    texture->WriteRegion(0, 0, 1, 1, nullptr, 4);
    const uint8_t* pixels = texture->GetPixels();
    for (int i = 0; i < 4 * 4 * 4; ++i) ASSERT_EQ(pixels[i], 0) << i;
    // Seven cases and the null source make 8: the counter counts calls, the refused ones too.
    EXPECT_EQ(texture->GetWriteCount(), 8);
    texture->Release();
}

TEST(RuntimeTexture, KeepsTheAverageColourAndTheValiditySwitch) {
    TestSupport::MemoryBalance balance;
    ILumTextureProbe* texture = VireRuntime::CreateTexture(2, 2);
    // Starting from -1 shows that the zero read back was written by the call.
    float colour[4] = {-1, -1, -1, -1};
    texture->GetAverageColour(colour);
    EXPECT_EQ(colour[0], 0.0f);
    texture->SetAverageColour(0.25f, 0.5f, 0.75f, 1.0f);
    texture->GetAverageColour(colour);
    EXPECT_EQ(colour[0], 0.25f);
    EXPECT_EQ(colour[1], 0.5f);
    EXPECT_EQ(colour[2], 0.75f);
    EXPECT_EQ(colour[3], 1.0f);
    EXPECT_TRUE(texture->IsValid());
    texture->SetValid(false);
    EXPECT_FALSE(texture->IsValid());
    EXPECT_EQ(texture->GetFormat(), LumTextureFormatBgra8);
    texture->Release();
}

TEST(RuntimeTexture, RefusesSizesItCannotHold) {
    TestSupport::MemoryBalance balance;
    EXPECT_EQ(VireRuntime::CreateTexture(-1, 4), nullptr);
    // This would take 2^34 bytes, a size that wraps to 0 in 32-bit arithmetic, so the product has
    // to be checked in a wider type.
    EXPECT_EQ(VireRuntime::CreateTexture(65536, 65536), nullptr);
    // When the pixels cannot be had, no texture is returned at all, rather than one without
    // pixels.
    VireRuntime::FailAllocations("LumTextureRes::m_pixels", 1);
    EXPECT_EQ(VireRuntime::CreateTexture(4, 4), nullptr);
    // Zero is a valid size, unlike a negative one: the empty texture exists and can grow later. A
    // refused Resize leaves it usable, as the next call shows.
    ILumTextureProbe* empty = VireRuntime::CreateTexture(0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetWidth(), 0);
    EXPECT_FALSE(empty->Resize(3, -3));
    EXPECT_TRUE(empty->Resize(3, 2));
    EXPECT_EQ(empty->GetHeight(), 2);
    empty->Release();
}

TEST(RuntimeTexture, WeakReferenceEmptiesWhenTheTextureGoes) {
    TestSupport::MemoryBalance balance;
    ILumTextureProbe* texture = VireRuntime::CreateTexture(2, 2);
    VireWeakRef<ILumTextureRes> first;
    VireWeakRef<ILumTextureRes> second;
    first.Assign(texture);
    second.Assign(texture);
    second.Assign(texture);  // assigning again stays one registration
    // Weak references do not add to the count, so the one Release below destroys the texture, and
    // that empties both of them.
    EXPECT_EQ(texture->GetRefCount(), 1);
    texture->Release();
    EXPECT_TRUE(first.IsEmpty());
    EXPECT_TRUE(second.IsEmpty());
}

}  // namespace
