// A texture resource of the host's renderer. Pixels are BGRA8 (bytes B, G, R, A), rows top to
// bottom. Main thread only.
#pragma once

#include <cstdint>

#include "IRoot.h"

enum : int32_t { LumTextureFormatBgra8 = 1 };

struct ILumTextureRes : IRoot {
    virtual int32_t GetWidth() = 0;
    virtual int32_t GetHeight() = 0;
    virtual int32_t GetFormat() = 0;
    virtual bool IsValid() = 0;
    virtual void GetAverageColour(float* rgba) = 0;  // four floats R, G, B, A
    // Copies a width x height rectangle whose rows lie `pitch` bytes apart into the texture at
    // (x, y). A rectangle that does not lie wholly inside the texture is not written.
    virtual void WriteRegion(int32_t x, int32_t y, int32_t width, int32_t height, const void* pixels,
                             int32_t pitch) = 0;
    virtual void SetAverageColour(float r, float g, float b, float a) = 0;

protected:
    ~ILumTextureRes() = default;
};
