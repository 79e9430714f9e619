// Windows test executables: the module calls winmm's waveOut functions through their import
// slots (__imp__name@bytes). This file defines those slots, so that an executable linking the
// runtime before winmm sends the calls to the runtime's virtual device, as on other systems,
// and the sink, hardening and teardown tests run unchanged; VireRuntime::WaveOutUseSystemDevice
// sends them to winmm's own device instead. The module itself calls winmm as it always does.
#if defined(_WIN32)

#include <atomic>

#include "VireDeviceControl.h"
#include "VirtualWaveOut.h"

namespace {

std::atomic<bool> g_systemDevice{false};

HMODULE Winmm() {
    static HMODULE winmm = LoadLibraryW(L"winmm.dll");
    return winmm;
}

template <class Signature>
struct Route;

// One routing entry: the virtual device's function, or winmm's of the same name.
template <class... Args>
struct Route<MMRESULT (*)(Args...)> {
    template <MMRESULT (*Virtual)(Args...), const char* Name>
    static MMRESULT WINAPI Call(Args... args) {
        if (!g_systemDevice.load()) return Virtual(args...);
        using System = MMRESULT(WINAPI*)(Args...);
        static const System system = reinterpret_cast<System>(reinterpret_cast<void*>(GetProcAddress(Winmm(), Name)));
        return system != nullptr ? system(args...) : MMSYSERR_NODRIVER;
    }
};

}  // namespace

// The import slot `__imp__<name>@<bytes>` (bytes: the arguments' size, 4 each on 32-bit Windows).
#define VIRE_WAVEOUT_SLOT(name, bytes)                                                                  \
    namespace {                                                                                         \
    constexpr char k_##name[] = #name;                                                                  \
    }                                                                                                   \
    extern "C" {                                                                                        \
    __attribute__((used)) void* vire_slot_##name __asm__("__imp__" #name "@" #bytes) =                 \
        reinterpret_cast<void*>(                                                                        \
            &Route<decltype(&VireVirtualWaveOut::name)>::Call<&VireVirtualWaveOut::name, k_##name>);    \
    }

VIRE_WAVEOUT_SLOT(waveOutOpen, 24)
VIRE_WAVEOUT_SLOT(waveOutClose, 4)
VIRE_WAVEOUT_SLOT(waveOutPrepareHeader, 12)
VIRE_WAVEOUT_SLOT(waveOutUnprepareHeader, 12)
VIRE_WAVEOUT_SLOT(waveOutWrite, 12)
VIRE_WAVEOUT_SLOT(waveOutPause, 4)
VIRE_WAVEOUT_SLOT(waveOutRestart, 4)
VIRE_WAVEOUT_SLOT(waveOutReset, 4)
VIRE_WAVEOUT_SLOT(waveOutGetPosition, 12)

namespace VireRuntime {

void WaveOutUseSystemDevice(bool on) { g_systemDevice.store(on); }

}  // namespace VireRuntime

#endif
