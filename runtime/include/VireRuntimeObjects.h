// What tests, the script modules and the demo host can make and steer of the runtime's objects:
// the tick pump, instance counts, streams and textures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "ILumTextureRes.h"
#include "IVireStream.h"
#include "VireApi.h"
#include "VireClassInfo.h"

// A stream whose data arrives over time. Read waits for data still arriving and delivers less
// than asked only after End.
struct IVireGrowingStream : IVireStream {
    // False when the data cannot be stored (no memory, or past 2^31 - 1 bytes); nothing is added.
    virtual bool Append(const void* data, size_t size) = 0;
    virtual void End() = 0;
    virtual bool IsEnded() = 0;
    virtual int32_t GetWaitingReaders() = 0;  // readers blocked in Read or Seek right now

protected:
    ~IVireGrowingStream() = default;
};

// The runtime's texture: ILumTextureRes plus what a test reads and switches.
struct ILumTextureProbe : ILumTextureRes {
    // Gives the texture a size and zeroed pixels; false (texture unchanged) when the size is
    // negative, too large or cannot be allocated.
    virtual bool Resize(int32_t width, int32_t height) = 0;
    virtual void SetValid(bool valid) = 0;
    virtual const uint8_t* GetPixels() = 0;  // width * height * 4 bytes, rows top to bottom
    virtual int64_t GetWriteCount() = 0;     // WriteRegion calls
    virtual int64_t GetWriteNs() = 0;        // wall time spent in them, for the benchmarks

protected:
    ~ILumTextureProbe() = default;
};

namespace VireRuntime {

// The host tick: every registered listener's OnTick on the calling thread.
VIRE_API void Tick();
VIRE_API size_t ListenerCount();

// Instances counted in and not yet out, by "module.class".
VIRE_API int64_t InstanceCount(const char* className);
VIRE_API std::map<std::string, int64_t> InstanceCounts();

// Each returns an object with one reference for the caller, or null.
// On failure OpenFileStream stores the C library's error number in *errorNumber (if given).
VIRE_API IVireStream* OpenFileStream(const char* path, int* errorNumber);
VIRE_API IVireStream* CreateMemoryStream(const void* data, size_t size);
VIRE_API IVireGrowingStream* CreateGrowingStream();
VIRE_API ILumTextureProbe* CreateTexture(int32_t width, int32_t height);

// Ends every growing stream still open, so that no reader stays blocked; done at interpreter
// shutdown.
VIRE_API void EndAllGrowingStreams();

// The descriptions of the runtime's classes. The script modules add the script face (members,
// methods) before building their types; the registrations create instances from scripts.
VIRE_API ClassInfo& FileStreamClass();
VIRE_API ClassInfo& MemoryStreamClass();
VIRE_API ClassInfo& GrowingStreamClass();
VIRE_API ClassInfo& LumTextureClass();
VIRE_API const Ve::ClassRegistration& GrowingStreamRegistration();
VIRE_API const Ve::ClassRegistration& LumTextureRegistration();

extern VIRE_API const Ve::IID kIID_IVireStream;         // "IVireStream"
extern VIRE_API const Ve::IID kIID_INoxStream;          // "INoxStream"
extern VIRE_API const Ve::IID kIID_IVireGrowingStream;  // "IVireGrowingStream"
extern VIRE_API const Ve::IID kIID_ILumTextureRes;      // "ILumTextureRes"
extern VIRE_API const Ve::IID kIID_ILumTextureProbe;    // "ILumTextureProbe"

}  // namespace VireRuntime
