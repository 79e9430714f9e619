// What tests, the script modules and the demo host can see and steer of the runtime's simulated
// audio outputs: the virtual waveOut device and the host audio engine. Both play on the runtime
// clock, so a test on the manual clock decides exactly how much has been heard.
#pragma once

#include <cstdint>
#include <vector>

#include "Sonus2Engine.h"
#include "VireApi.h"

namespace VireRuntime {

// --- waveOut ---

// What the waveOut devices played since the last WaveOutClearCapture, in the order heard:
// interleaved 16-bit samples, with the format of the most recently opened device. Capturing
// stops (and `droppedSamples` counts on) past kCaptureLimitValues values.
struct WaveOutCaptureData {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t formatTag = 0;    // WAVE_FORMAT_PCM or WAVE_FORMAT_EXTENSIBLE
    uint32_t channelMask = 0;  // the speakers of an extensible format (0 for plain PCM)
    std::vector<int16_t> samples;
    uint64_t droppedSamples = 0;
    uint32_t opens = 0;  // successful waveOutOpen calls
};
// 16 Mi values: about three minutes of 48 kHz stereo, 32 MB of 16-bit samples; longer than any
// test plays, and small enough that the demo host playing a long file stays small.
constexpr uint64_t kCaptureLimitValues = uint64_t{16} << 20;

VIRE_API WaveOutCaptureData WaveOutCapture();
VIRE_API void WaveOutClearCapture();
// While on, waveOutOpen fails with MMSYSERR_NODRIVER, as on a machine without an output device.
VIRE_API void WaveOutRefuseOpen(bool on);
// From the `from`-th waveOutWrite after this call on (counting on every device), every write
// fails with MMSYSERR_NODRIVER, as when the output device goes away during playback; 0: none.
VIRE_API void WaveOutFailWrites(uint32_t from);
// While on, every device stands: its counter and its buffers do not move whatever the clock
// does, as a device that has hung.
VIRE_API void WaveOutStall(bool on);
// Devices opened from now on start their TIME_SAMPLES counter here instead of 0, so that a
// test sees the counter wrap after a few samples. Reset brings a counter back to 0.
VIRE_API void WaveOutSetCounterOrigin(uint32_t samples);

#if defined(_WIN32)
// Windows test executables: while on, the waveOut calls go to winmm's own device instead of the
// virtual one (which the functions above describe). Switch only while no device is open.
VIRE_API void WaveOutUseSystemDevice(bool on);
#endif

struct WaveOutDeviceState {
    uint32_t openDevices = 0;
    // Of the most recently opened device still open:
    bool paused = false;
    uint32_t queuedBuffers = 0;  // written and not yet done
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};
VIRE_API WaveOutDeviceState WaveOutState();

// --- the host audio engine ("sonus2") ---

VIRE_API Sonus2AudioFunction Sonus2GetAudioFunction();
VIRE_API Sonus2PositionFunction Sonus2GetPositionFunction();

// What a channel played since the last Sonus2Reset, in the order heard (interleaved stereo).
// Capturing stops past kCaptureLimitValues values.
VIRE_API std::vector<float> Sonus2Captured(int32_t channel);
// How many floats a channel can hold (default kSonus2DefaultCapacity).
constexpr uint32_t kSonus2DefaultCapacity = 32768;
VIRE_API void Sonus2SetCapacity(int32_t channel, uint32_t floats);
// Sets a channel's position counter, so that a test sees it wrap.
VIRE_API void Sonus2SetPosition(int32_t channel, uint32_t floats);
VIRE_API uint32_t Sonus2Held(int32_t channel);  // floats waiting to be played
// Every channel back to nothing held, nothing played, the default capacity, empty capture.
VIRE_API void Sonus2Reset();

}  // namespace VireRuntime
