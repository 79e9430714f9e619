// Sonus2Sink: feeds the audio decoder's PcmFrames into the host's own audio engine through the
// two entry points the engine hands out, and is the media clock while it plays. The worker
// converts each frame to interleaved stereo float with the volume (more than two channels
// downmixed, see ChannelLayout.h; resampled to the engine's 48,000 frames per second when the
// track has another rate) and fills a double buffer of
// 2 × 16,384 floats; the host tick hands one full half at a time to the engine. The clock is the
// engine's position counter for the channel (kept in 64 bits across its wraps), and once all
// audio has been played at the end of the input, a wall-clock stopwatch that holds while the
// sink is paused. The engine cannot be paused: a pause takes back what it has not played yet
// (the sink keeps the latest two halves it handed over) and ends its stream, so that the clock
// and the sound stand still; the resume hands that part over again first, so that nothing is
// skipped or heard twice. A time marker (a seek) empties the halves and ends the engine's stream, so
// that the audio after it is the next heard. Without engine addresses the sink plays on a
// silent clock: the halves are "heard" at 48 kHz as if an engine played them. An engine whose
// counter stands for kOutputStallLimitMs of the runtime clock while it holds audio is given up
// with one log line until its stream ends (a seek, a new start): the sink plays on in the same
// way from where the counter stood.
//
// Threads: the worker converts and fills; OnTick (main thread) submits; the two meet only in
// m_readyHalf, whose exchanges order each half's contents before its hand-over (a worker with
// a full half waits on its queue, which the hand-over wakes). Start, Stop,
// Pause and Resume from any thread, one at a time under m_controlMutex (which also guards the
// owner; the worker never takes it); GetPosition, IsFinished, the script constructor and the
// volume on the main thread. m_submitMutex (taken after m_controlMutex) guards the submission
// state, the pause count, the clocks and the worker's reset at a time marker.
#pragma once

#include <atomic>
#include <cstdint>

#include "FrameQueue.h"
#include "IAudioSink.h"
#include "IAudioSinkExposed.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "SilentAudioClock.h"
#include "Sonus2Engine.h"
#include "StereoResampler.h"
#include "Stopwatch.h"
#include "ThreadChecker.h"
#include "VireClassInfo.h"
#include "VireEvents.h"
#include "WrappingCounter.h"

class Sonus2Sink : public IAudioSinkExposed, public IAudioSink, public IVireEvents, public ScriptThreadBound {
public:
    static constexpr uint32_t kHalfFloats = 16384;

    static ClassInfo& ClassDescription();

    Sonus2Sink();
    ~Sonus2Sink() override;
    Sonus2Sink(const Sonus2Sink&) = delete;
    Sonus2Sink& operator=(const Sonus2Sink&) = delete;

    // The engine's entry points and channel (the script constructor's arguments). Main thread,
    // before the sink is started.
    void SetEngine(Sonus2AudioFunction audioFunction, Sonus2PositionFunction positionFunction, int32_t channel);

    void Start(Owner owner, int32_t pauses, const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) override;
    void Stop(Owner owner) override;
    void Pause(Owner owner) override;
    void Resume(Owner owner) override;
    uint64_t GetPosition() override;
    bool IsFinished() override;
    bool IsOwnedBy(Owner owner) override { return m_owner.load() == owner; }

    void OnTick(uint64_t timestamp) override;

    // The script member `volume`: the host reads and writes it in place, on the main thread.
    float m_volume = 1.0f;

private:
    enum : int32_t {
        kNothingWaits = 2,  // m_readyHalf: no half waits for the tick
        kHandedOver = 3,    // the last waiting half has gone to the engine
    };

    void WorkerThread();
    void WorkerRefused();
    void OnTimeMarker(uint64_t timestamp, uint32_t& half);
    bool TakeFrame(const PcmFrame& frame, uint32_t& half);
    bool Resample(uint32_t floats, uint32_t& half);
    bool AppendToHalves(const float* data, uint32_t count, uint32_t& half);
    void PublishHalf(uint32_t& half);
    bool WaitUntilNothingWaits();
    bool IsMarkerWaiting();
    bool FinishInput(uint32_t& half);
    void SubmitWaitingHalf();
    uint32_t RoomToSubmit();
    void HandOver(const float* data, uint32_t floats);
    void KeepHandedOver(const float* data, uint32_t floats);
    void TakeBackFromEngineLocked();
    void SubmitTakenBack();
    uint64_t GetPositionLocked();
    uint64_t FramesPlayedLocked();
    bool HasEngine() const { return m_audioFunction != nullptr && m_positionFunction != nullptr && !m_engineLost; }
    bool HasEngineStalledLocked(uint64_t framesPlayed);
    void FallBackToSilenceLocked(uint64_t framesPlayed);
    void ChangeOwner(Owner owner, int32_t pauses);
    bool IsWorkerCurrent(FrameQueue<PcmFrame>& queue);
    void StopWorker();
    void ResetAfterWorkerLocked();
    void EndEngineStreamLocked();
    void ResetTailClockLocked();

    Sonus2AudioFunction m_audioFunction = nullptr;
    Sonus2PositionFunction m_positionFunction = nullptr;
    int32_t m_channel = 0;
    std::atomic<const AudioMetadata*> m_metadata{nullptr};
    std::atomic<FrameQueue<PcmFrame>*> m_pcmQueue{nullptr};
    NoxThread m_thread;
    std::atomic<uint64_t> m_framesWritten{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_inputEnded{false};
    uint64_t m_framesSubmitted = 0;
    Stopwatch m_tailClock;
    bool m_tailClockStarted = false;
    float m_buffer[2][kHalfFloats];
    uint32_t m_fill[2] = {0, 0};
    std::atomic<int32_t> m_readyHalf{kNothingWaits};
    int32_t m_pauseCount = 0;  // the owner's pauses
    uint32_t m_startPosition = 0xFFFFFFFFu;
    std::atomic<uint64_t> m_baseTime{0};
    bool m_streaming = false;

    NoxMutex m_submitMutex{0, "Sonus2Sink", "m_submitMutex"};
    NoxMutex m_controlMutex{0, "Sonus2Sink", "m_controlMutex"};
    std::atomic<Owner> m_owner{nullptr};
    // Floats the engine has played since the first submission, from its wrapping counter.
    WrappingCounter m_played;
    // Without an engine: the frames handed over, heard at the engine's pace.
    SilentAudioClock m_silentClock;
    // The engine's counter stood too long: the stream plays on the silent clock.
    bool m_engineLost = false;
    // The frames played at the counter's last move, and when that was (runtime clock ticks).
    uint64_t m_progressFrames = 0;
    uint64_t m_progressTicks = 0;
    // The worker's copy of m_volume, refreshed on every tick.
    std::atomic<float> m_workerVolume{1.0f};
    StereoResampler m_resampler;
    // The worker's conversion space: one piece of a frame as stereo float, then resampled.
    float m_scratch[kHalfFloats];
    float m_resampled[kHalfFloats];
    // Under m_submitMutex: the latest floats handed to the engine; how many at their end a pause
    // took back, to hand over again; and the time the engine played in the streams that pauses
    // ended since the last time marker.
    float m_handedOver[2 * kHalfFloats];
    uint32_t m_handedOverFloats = 0;
    uint32_t m_takenBackFloats = 0;
    uint64_t m_earlierStreamsNs = 0;
};
