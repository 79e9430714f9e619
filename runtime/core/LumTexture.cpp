// The runtime's texture resource: pixels in memory that tests read back, an average colour, a
// validity switch and a count of writes. Weak references let players hold it without owning it.
#include <chrono>
#include <cstring>

#include "HostObject.h"
#include "VireRuntimeControl.h"
#include "VireMemory.h"
#include "VireRuntimeObjects.h"
#include "VireWeak.h"

namespace VireRuntime {

// Keeps a BGRA texture in ordinary memory, four bytes a pixel with rows packed tightly, so that
// written pixels can be read back. CreateTexture makes the object through the common host-object
// path and then sizes it; the registry's factory makes one without a size, which refuses pixels
// until Resize succeeds. WriteRegion copies rows into the buffer that Resize allocates, and both
// work from the same width, height and pixel pointer, which change together. The class and
// registration functions at the end describe the type to the registry.
const Ve::IID kIID_ILumTextureRes("ILumTextureRes");
const Ve::IID kIID_ILumTextureProbe("ILumTextureProbe");

namespace {

// Larger textures are refused rather than allocated: 16384 x 16384 BGRA pixels is 1 GiB.
constexpr int64_t kMaxTextureBytes = int64_t{1} << 30;

class LumTexture final : public HostObject<ILumTextureProbe> {
public:
    static ClassInfo& ClassDescription() { return LumTextureClass(); }

    LumTexture() : HostObject(&LumTextureClass()) {}
    ~LumTexture() override { NOXFreeWithTracking(m_pixels); }

    int32_t GetWidth() override { return m_width; }
    int32_t GetHeight() override { return m_height; }
    int32_t GetFormat() override { return LumTextureFormatBgra8; }
    bool IsValid() override { return m_valid; }
    // `rgba` must have room for four floats, in the order red, green, blue, alpha, unlike the
    // pixels' BGRA.
    void GetAverageColour(float* rgba) override { std::memcpy(rgba, m_average, sizeof(m_average)); }

    void WriteRegion(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels, int32_t pitch) override {
        const auto started = std::chrono::steady_clock::now();
        ++m_writes;
        CopyRegion(x, y, width, height, pixels, pitch);
        m_writeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    }
    void SetAverageColour(float r, float g, float b, float a) override {
        m_average[0] = r;
        m_average[1] = g;
        m_average[2] = b;
        m_average[3] = a;
    }

    bool Resize(int32_t width, int32_t height) override {
        if (width < 0 || height < 0) return false;
        int64_t bytes = int64_t{width} * height * 4;
        if (bytes > kMaxTextureBytes) return false;
        // A new texture reads black; a host's texture creation must not cost its tick a pass
        // over every byte, so the system zeroes the pages as the first picture is written.
        auto* pixels = static_cast<uint8_t*>(
            ZeroedAllocationWithTracking(static_cast<size_t>(bytes ? bytes : 1), "LumTextureRes::m_pixels"));
        if (pixels == nullptr) return false;
        NOXFreeWithTracking(m_pixels);
        m_pixels = pixels;
        m_width = width;
        m_height = height;
        return true;
    }
    void SetValid(bool valid) override { m_valid = valid; }
    const uint8_t* GetPixels() override { return m_pixels; }
    int64_t GetWriteCount() override { return m_writes; }
    int64_t GetWriteNs() override { return m_writeNs; }

private:
    void CopyRegion(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels, int32_t pitch) {
        if (!RegionFits(x, y, width, height) || pixels == nullptr || pitch < int64_t{width} * 4) return;
        const auto* source = static_cast<const uint8_t*>(pixels);
        size_t rowBytes = static_cast<size_t>(width) * 4;
        // Whole rows packed on both sides are one block: one copy, which for a large picture
        // the C library makes with streaming stores.
        if (x == 0 && width == m_width && pitch == int64_t{width} * 4) {
            std::memcpy(m_pixels + int64_t{y} * m_width * 4, source, rowBytes * static_cast<size_t>(height));
            return;
        }
        for (int32_t row = 0; row < height; ++row) {
            uint8_t* target = m_pixels + ((int64_t{y} + row) * m_width + x) * 4;
            std::memcpy(target, source + int64_t{row} * pitch, rowBytes);
        }
    }

    // The sums are taken in 64 bits: x 2147483647 with width 1 would overflow 32 bits instead of
    // failing the comparison.
    bool RegionFits(int32_t x, int32_t y, int32_t width, int32_t height) const {
        return m_pixels != nullptr && x >= 0 && y >= 0 && width >= 0 && height >= 0 &&
               int64_t{x} + width <= m_width && int64_t{y} + height <= m_height;
    }

    int32_t m_width = 0;
    int32_t m_height = 0;
    uint8_t* m_pixels = nullptr;
    bool m_valid = true;
    float m_average[4] = {0, 0, 0, 0};
    int64_t m_writes = 0;
    int64_t m_writeNs = 0;
};

const Ve::InterfaceEntry* TextureInterfaces() {
    static const Ve::InterfaceEntry entries[] = {
        {&kIID_IRoot, 0},
        {&kIID_ILumTextureRes, 0},
        {&kIID_ILumTextureProbe, 0},
        {nullptr, 0},
    };
    return entries;
}

}  // namespace

ClassInfo& LumTextureClass() {
    static ClassInfo info{Ve::Clsid("lumen", "LumTextureRes"), kIID_ILumTextureRes, "", TextureInterfaces(), nullptr,
                          nullptr, {0, 0, 0}, nullptr, 0, {}};
    return info;
}

const Ve::ClassRegistration& LumTextureRegistration() {
    static const Ve::ClassRegistration registration{&LumTextureClass(), &HostObjectFactory<LumTexture>, 0};
    return registration;
}

// The caller owns the one reference. Null means that storage ran out or that Resize refused the
// size.
ILumTextureProbe* CreateTexture(int32_t width, int32_t height) {
    LumTexture* texture = CreateHostObject<LumTexture>();
    if (texture != nullptr && !texture->Resize(width, height)) {
        // Drops the only reference, which destroys the texture.
        texture->Release();
        return nullptr;
    }
    return texture;
}

}  // namespace VireRuntime
