// WaveOutAudioSink: plays the audio decoder's PcmFrames through waveOut on the default output
// device and is the media clock while it plays: its position is the time of the sample being
// heard, from the device's own sample counter. Each frame's samples go to the device without a
// copy (more than two channels reordered in place to the device's speaker order, see
// ChannelLayout.h), in a ring of 10 device buffers; each buffer keeps its frame out of the
// decoder's pool until the buffer is used again.
//
// When no device can be opened the sink says so once in the module's log and plays on without
// sound: its frames are consumed at their own pace on the runtime clock (SilentAudioClock), so
// the position advances as if they were heard and the end comes as with a device. A device
// that fails while it plays (a buffer it refuses to prepare or take, or a counter that stands
// for kOutputStallLimitMs of the runtime clock while it holds buffers) is closed with one log
// line, and playback goes on in the same way from where the device stood.
//
// The script member `volume` (as Sonus2Sink's: a 32-bit float the host reads and writes in
// place, on the main thread) scales the 16-bit samples as the worker hands them to the device,
// rounded and clamped; 1.0 leaves them untouched. The main thread passes it to the worker at
// Start and at every position read (each tick of a playing controller).
//
// The worker never sleeps while a device plays: it waits for the device's callback to give a
// buffer back, or, paused, for the queue or the resume.
//
// Threads: Start, Stop, Pause and Resume from any thread, one at a time under m_controlMutex,
// which also guards the owner; GetPosition and IsFinished on the main thread; WorkerThread alone
// uses the headers and the frames they hold; OnDeviceMessage on whichever thread the device
// calls it from (it only signals). m_waveOutMutex guards the device handle, the
// silent clock, the pause count and the clock fields; it is taken after m_controlMutex, never
// before, and the worker never takes m_controlMutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "FrameQueue.h"
#include "IAudioSink.h"
#include "IAudioSinkExposed.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "Semaphore.h"
#include "SilentAudioClock.h"
#include "Stopwatch.h"
#include "ThreadChecker.h"
#include "VireClassInfo.h"
#include "VireWaveOut.h"
#include "WrappingCounter.h"

class WaveOutAudioSink : public IAudioSinkExposed, public IAudioSink, public ScriptThreadBound {
public:
    static constexpr uint32_t kBufferCount = 10;

    static ClassInfo& ClassDescription();

    WaveOutAudioSink() = default;
    ~WaveOutAudioSink() override;
    WaveOutAudioSink(const WaveOutAudioSink&) = delete;
    WaveOutAudioSink& operator=(const WaveOutAudioSink&) = delete;

    void Start(Owner owner, int32_t pauses, const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) override;
    void Stop(Owner owner) override;
    void Pause(Owner owner) override;
    void Resume(Owner owner) override;
    uint64_t GetPosition() override;
    bool IsFinished() override { return m_finished.load(); }
    bool IsOwnedBy(Owner owner) override { return m_owner.load() == owner; }

private:
    // The worker's own state for one run: the frame each device buffer plays, and without a
    // device the silent clock's sample count at which each buffer's frame ends.
    struct BufferRing {
        FramePtr<PcmFrame> frames[kBufferCount];
        uint64_t silentEnds[kBufferCount] = {};
        uint32_t next = 0;
    };

    // The device's counter at its last move, and when that was (runtime clock ticks).
    struct DeviceProgress {
        bool known = false;
        uint64_t samples = 0;
        uint64_t ticks = 0;
    };

    // How a wait of the worker ended.
    enum class Wait {
        Done,
        Stopped,     // m_stop was set
        Superseded,  // new input after a seek: what the worker waited for is obsolete
    };

    void WorkerThread();
    void WorkerRefused();
    void TakeVolume() { m_workerVolume.store(m_volume); }
    void PlayInput(BufferRing& ring);
    void OnTimeMarker(BufferRing& ring, uint64_t timestamp);
    bool OpenOutput();
    Wait WaitForBuffer(BufferRing& ring);
    bool IsMarkerWaiting();
    static bool HasNewInput(FrameQueue<PcmFrame>& queue);
    void PlayOnDevice(BufferRing& ring, FramePtr<PcmFrame> frame);
    void PlaySilently(BufferRing& ring, const PcmFrame& frame);
    Wait WaitForDrain(BufferRing& ring);
    void WaitForOutput(BufferRing& ring, uint64_t silentEnd);
    bool HasDeviceStalled();
    void FallBackToSilence(BufferRing& ring, const char* call, MMRESULT result);
    uint32_t SilentWaitMs(uint64_t samples);
    uint64_t SilentQueued();
    bool IsDrained();
    void WakeWorker();
    static void CALLBACK OnDeviceMessage(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR header,
                                         DWORD_PTR unused);
    void EndRun();

    bool IsOutputOpenLocked() const { return m_waveOut != nullptr || m_silent; }
    HWAVEOUT TakeOutputLocked();
    void CloseDevice(HWAVEOUT device);
    uint64_t PlayedNsLocked();
    void StopWorker();
    void ChangeOwner(Owner owner, int32_t pauses);

    HWAVEOUT m_waveOut = nullptr;
    WAVEHDR m_headers[kBufferCount] = {};
    std::atomic<const AudioMetadata*> m_metadata{nullptr};
    std::atomic<FrameQueue<PcmFrame>*> m_pcmQueue{nullptr};
    int32_t m_pauseCount = 0;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_stop{false};
    Semaphore m_deviceWake;  // the device gave a buffer back, or the worker is to look again
    NoxThread m_thread;
    NoxMutex m_waveOutMutex{0, "WaveOutAudioSink", "m_waveOutMutex"};
    NoxMutex m_controlMutex{0, "WaveOutAudioSink", "m_controlMutex"};
    std::atomic<Owner> m_owner{nullptr};
    uint64_t m_closedPosition = 0;
    // Runs from the end of the audio, when the worker has played every sample it was given, so
    // that the position keeps moving after the last one; follows the sink's pauses.
    Stopwatch m_tailClock;
    bool m_tailRunning = false;
    uint64_t m_baseTime = 0;

    // The device's played-sample count since it was opened, kept in 64 bits.
    WrappingCounter m_playedSamples;
    uint32_t m_outputRate = 0;  // of the open device or silent clock
    // Playing without a device.
    bool m_silent = false;
    SilentAudioClock m_silentClock;
    // The worker has taken the end of its input (it drains, or has ended).
    std::atomic<bool> m_inputEnded{false};
    bool m_reportedNoDevice = false;  // worker only
    uint64_t m_writtenSamples = 0;    // worker only: given to the open device
    DeviceProgress m_progress;        // worker only

public:
    // The script member `volume`: the host reads and writes it in place, on the main thread.
    float m_volume = 1.0f;

private:
    std::atomic<float> m_workerVolume{1.0f};  // the worker's copy of m_volume
};
