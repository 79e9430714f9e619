#include "Sonus2Sink.h"

#include <cstring>

#include "AudioTime.h"
#include "ChannelLayout.h"
#include "ModuleLog.h"
#include "VireDiagnostics.h"
#include "VireTime.h"

namespace {

constexpr uint64_t kNsPerFrameNumerator = 1000000;  // one 48 kHz frame lasts 1,000,000 / 48 ns
constexpr uint64_t kNsPerFrameDenominator = 48;

const Ve::IID kIID_Sonus2Sink("Sonus2Sink");

template <class T>
T Smaller(T a, T b) {
    return a < b ? a : b;
}

}  // namespace

ClassInfo& Sonus2Sink::ClassDescription() {
    static const MemberEntry members[] = {
        {"volume", MemberKindFloat, VIRE_FIELD_OFFSET(Sonus2Sink, m_volume), 4, nullptr, "Audio volume (from 0 to 1)",
         MemberReadWrite, 0, nullptr, nullptr},
        {},
    };
    static const Ve::SignatureEntry signatures[] = {
        {"__init__", {"None", {"long", "long", "int"}, 3, 0}},
        {nullptr, {}},
    };
    static ClassInfo info{Ve::Clsid("_videoplayer", "Sonus2Sink"),
                          kIID_Sonus2Sink,
                          "",
                          AudioSinkInterfaces<kIID_Sonus2Sink>(),
                          members,
                          nullptr,
                          {0, 0, 0},
                          nullptr,
                          0,
                          {0, signatures}};
    return info;
}

Sonus2Sink::Sonus2Sink() { VeOS->RegisterEventListener(this, 0); }

Sonus2Sink::~Sonus2Sink() {
    VeOS->UnregisterEventListener(this, 0);
    ScopedLock control(m_controlMutex);
    ChangeOwner(nullptr, 0);
}

void Sonus2Sink::SetEngine(Sonus2AudioFunction audioFunction, Sonus2PositionFunction positionFunction,
                           int32_t channel) {
    m_audioFunction = audioFunction;
    m_positionFunction = positionFunction;
    m_channel = channel;
}

// Called again after every seek. A running worker carries on with the queue: it empties its
// halves and the engine's stream when it takes the seek's time marker. One that has ended
// before the seek's input came is replaced. A time marker at the head of the queue rebases the
// clock before a new worker runs, so that no position read while it takes the marker is an old
// one.
void Sonus2Sink::Start(Owner owner, int32_t pauses, const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) ChangeOwner(owner, pauses);
    if (IsWorkerCurrent(*queue)) return;
    StopWorker();
    {
        ScopedLock lock(m_submitMutex);
        ResetAfterWorkerLocked();
    }
    m_metadata.store(metadata);
    m_pcmQueue.store(queue);
    m_workerVolume.store(m_volume);
    m_resampler.Begin(metadata != nullptr ? metadata->sampleRate : 0);
    uint64_t marker = 0;
    if (PeekFrontTimeMarker(*queue, marker)) m_baseTime.store(marker);
    // Made by noxcore's starter thread: the caller (the controller's tick) does not wait for it.
    if (m_thread.StartDeferred(&Sonus2Sink::WorkerThread, this, &Sonus2Sink::WorkerRefused)) return;
    WorkerRefused();
}

// Without its worker nothing will be handed over: the input counts as ended and the position runs
// on by the clock from the start, so that the picture still plays to its end. On the starter
// thread when the system refuses the worker: it takes m_submitMutex alone, never
// m_controlMutex, under which a worker is joined.
void Sonus2Sink::WorkerRefused() {
    NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "Sonus2Sink: could not start the output thread");
    m_pcmQueue.store(nullptr);  // not read: its time markers no longer give the position
    ScopedLock lock(m_submitMutex);
    m_inputEnded.store(true);
    m_tailClock.Start();
    m_tailClockStarted = true;
}

// The worker serves what the queue brings: it still takes input, or it has ended with all of
// it (after a seek the queue holds new input, or has been reopened for it).
bool Sonus2Sink::IsWorkerCurrent(FrameQueue<PcmFrame>& queue) {
    ScopedLock lock(m_submitMutex);
    if (!m_thread.IsJoinable()) return false;
    return !m_inputEnded.load() || (queue.IsFinished() && queue.GetCount() == 0);
}

void Sonus2Sink::Stop(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ChangeOwner(nullptr, 0);
}

// The previous owner's run ends, the engine lets go of its audio, and its queue is let go; the
// sink starts over as a new one, with the new owner's pauses.
void Sonus2Sink::ChangeOwner(Owner owner, int32_t pauses) {
    StopWorker();
    ScopedLock lock(m_submitMutex);
    ResetAfterWorkerLocked();
    m_owner.store(owner);
    m_pauseCount = pauses;
    m_baseTime.store(0);
    ResetTailClockLocked();
}

// The worker is woken from its wait for input, so that the join is short.
void Sonus2Sink::StopWorker() {
    m_stop.store(true);
    if (m_thread.IsJoinable()) {
        if (FrameQueue<PcmFrame>* queue = m_pcmQueue.load()) queue->WakeConsumer();
        m_thread.Join();
    }
    m_stop.store(false);
}

void Sonus2Sink::Pause(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ScopedLock lock(m_submitMutex);
    if (m_pauseCount == 0) TakeBackFromEngineLocked();
    m_pauseCount += 1;
    m_tailClock.Pause();
}

void Sonus2Sink::Resume(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ScopedLock lock(m_submitMutex);
    m_pauseCount -= 1;
    m_tailClock.Resume();
    if (m_pauseCount != 0) return;
    if (m_streaming && !HasEngine()) m_silentClock.Resume();
    SubmitTakenBack();
}

// What the engine holds and has not played is taken back and its stream ended; the time it did
// play stays in the clock. Without an engine the silent clock stands instead.
void Sonus2Sink::TakeBackFromEngineLocked() {
    if (!m_streaming) return;
    if (!HasEngine()) {
        m_silentClock.Pause();
        return;
    }
    const uint64_t played = FramesPlayedLocked();
    const uint64_t unplayed = m_framesSubmitted > played ? m_framesSubmitted - played : 0;
    const uint64_t floats = unplayed * 2 + m_takenBackFloats;
    m_takenBackFloats = floats < m_handedOverFloats ? static_cast<uint32_t>(floats) : m_handedOverFloats;
    m_earlierStreamsNs += played * kNsPerFrameNumerator / kNsPerFrameDenominator;
    EndEngineStreamLocked();
}

// As much of what a pause took back as the engine has room for, before any new half.
void Sonus2Sink::SubmitTakenBack() {
    if (m_takenBackFloats == 0 || m_pauseCount != 0) return;
    const uint32_t room = RoomToSubmit() & ~1u;  // whole stereo frames
    const uint32_t floats = m_takenBackFloats < room ? m_takenBackFloats : room;
    if (floats == 0) return;
    HandOver(m_handedOver + (m_handedOverFloats - m_takenBackFloats), floats);
    m_takenBackFloats -= floats;
}

// No worker runs: its halves are emptied, and the engine drops what it still holds of them.
void Sonus2Sink::ResetAfterWorkerLocked() {
    EndEngineStreamLocked();
    m_metadata.store(nullptr);
    m_pcmQueue.store(nullptr);
    m_readyHalf.store(kNothingWaits);
    m_framesWritten.store(0);
    m_inputEnded.store(false);
    m_fill[0] = 0;
    m_fill[1] = 0;
    m_handedOverFloats = 0;
    m_takenBackFloats = 0;
    m_earlierStreamsNs = 0;
    ResetTailClockLocked();
}

// Only a stream the engine was given is ended: a sink that never handed anything over makes no
// engine call.
void Sonus2Sink::EndEngineStreamLocked() {
    if (m_streaming && HasEngine()) m_audioFunction(nullptr, kSonus2EndOfStream, m_channel);
    m_streaming = false;
    m_engineLost = false;  // the next stream tries the engine again
    m_framesSubmitted = 0;
}

// The tail clock keeps the sink's pause depth, so that it holds while the sink is paused.
void Sonus2Sink::ResetTailClockLocked() {
    m_tailClock = Stopwatch();
    for (int32_t i = 0; i < m_pauseCount; ++i) m_tailClock.Pause();
    m_tailClockStarted = false;
}

// A time marker waiting at the head of the queue makes everything before it obsolete: the clock
// stands at its time already, before a worker has got to it (the old one may be held up by a
// full double buffer while the sink is paused for a seek).
uint64_t Sonus2Sink::GetPosition() {
    FrameQueue<PcmFrame>* queue = m_pcmQueue.load();
    uint64_t marker = 0;
    if (queue != nullptr && PeekFrontTimeMarker(*queue, marker)) return marker;
    ScopedLock lock(m_submitMutex);
    return GetPositionLocked();
}

uint64_t Sonus2Sink::GetPositionLocked() {
    const uint64_t base = m_baseTime.load() + m_earlierStreamsNs;
    if (!m_streaming) return base + (m_tailClockStarted ? m_tailClock.GetElapsed() : 0);
    const uint64_t framesPlayed = FramesPlayedLocked();
    if (m_inputEnded.load() && framesPlayed >= m_framesSubmitted && m_takenBackFloats == 0 && !m_tailClockStarted) {
        m_tailClock.Start();
        m_tailClockStarted = true;
    }
    return m_tailClock.GetElapsed() + framesPlayed * kNsPerFrameNumerator / kNsPerFrameDenominator + base;
}

// Stereo frames played since the first submission: by the engine's counter, or the silent clock.
uint64_t Sonus2Sink::FramesPlayedLocked() {
    if (!HasEngine()) return m_silentClock.GetHeard();
    const uint64_t frames = m_played.Update(m_positionFunction(m_channel)) / 2;
    if (!HasEngineStalledLocked(frames)) return frames;
    FallBackToSilenceLocked(frames);
    return m_silentClock.GetHeard();
}

// The counter has stood for kOutputStallLimitMs while the engine held frames it was handed.
bool Sonus2Sink::HasEngineStalledLocked(uint64_t framesPlayed) {
    const uint64_t now = NoxGetTimestamp();
    if (framesPlayed != m_progressFrames || framesPlayed >= m_framesSubmitted) {
        m_progressFrames = framesPlayed;
        m_progressTicks = now;
        return false;
    }
    return now - m_progressTicks >= NoxGetTimestampFrequency() * kOutputStallLimitMs / 1000;
}

// The engine is told to drop its stream, as a failed device is closed; what it held, and
// everything after, is heard on the silent clock from where its counter stood, so that the
// position goes on without a jump.
void Sonus2Sink::FallBackToSilenceLocked(uint64_t framesPlayed) {
    m_audioFunction(nullptr, kSonus2EndOfStream, m_channel);
    m_engineLost = true;
    m_silentClock.Open(kSonus2FramesPerSecond, false, framesPlayed);
    m_silentClock.Queue(m_framesSubmitted - framesPlayed);
    LogModuleLine("Sonus2Sink: the engine's position stopped moving; playing on without sound");
}

bool Sonus2Sink::IsFinished() {
    const AudioMetadata* metadata = m_metadata.load();
    if (!m_inputEnded.load() || metadata == nullptr) return false;
    ScopedLock lock(m_submitMutex);
    return GetPositionLocked() > m_baseTime.load() + SamplesToNs(m_framesWritten.load(), metadata->sampleRate);
}

void Sonus2Sink::OnTick(uint64_t /*timestamp*/) {
    if (!TicksOnScriptThread("Sonus2Sink: ticked on a thread other than the one that made it; such ticks are skipped"))
        return;
    m_workerVolume.store(m_volume);
    ScopedLock lock(m_submitMutex);
    SubmitTakenBack();
    SubmitWaitingHalf();
}

// At most one half per tick, and only when the engine has room for all of it and holds again
// what a pause took back.
void Sonus2Sink::SubmitWaitingHalf() {
    const int32_t half = m_readyHalf.load();
    if (half >= kNothingWaits || m_pauseCount != 0 || m_takenBackFloats != 0) return;
    if (RoomToSubmit() < m_fill[half]) return;
    HandOver(m_buffer[half], m_fill[half]);
    KeepHandedOver(m_buffer[half], m_fill[half]);
    m_readyHalf.store(kHandedOver);
    if (FrameQueue<PcmFrame>* queue = m_pcmQueue.load()) queue->WakeConsumer();  // the worker fills the next half
}

// The engine's room; without an engine, room for two halves beyond what the silent clock has
// still to hear, as an engine of that capacity would have.
uint32_t Sonus2Sink::RoomToSubmit() {
    if (HasEngine()) return m_audioFunction(nullptr, 0, m_channel);
    const uint64_t unheard = m_streaming ? m_silentClock.GetQueued() - m_silentClock.GetHeard() : 0;
    const uint64_t capacity = uint64_t{kHalfFloats} * 2;
    return unheard * 2 >= capacity ? 0 : static_cast<uint32_t>(capacity - unheard * 2);
}

void Sonus2Sink::HandOver(const float* data, uint32_t floats) {
    if (!m_streaming) {
        m_streaming = true;
        if (HasEngine()) {
            m_startPosition = m_positionFunction(m_channel);
            m_played.Reset(m_startPosition);
            m_progressFrames = 0;
            m_progressTicks = NoxGetTimestamp();
        } else {
            m_silentClock.Open(kSonus2FramesPerSecond, false);
        }
    }
    m_framesSubmitted += floats / 2;
    if (HasEngine())
        m_audioFunction(data, floats, m_channel);
    else
        m_silentClock.Queue(floats / 2);
}

// The latest two halves' worth handed over, for a pause to take back what is still unplayed.
void Sonus2Sink::KeepHandedOver(const float* data, uint32_t floats) {
    constexpr uint32_t kKept = 2 * kHalfFloats;
    if (floats >= kKept) {
        std::memcpy(m_handedOver, data + (floats - kKept), kKept * sizeof(float));
        m_handedOverFloats = kKept;
        return;
    }
    const uint32_t keep = m_handedOverFloats + floats > kKept ? kKept - floats : m_handedOverFloats;
    std::memmove(m_handedOver, m_handedOver + (m_handedOverFloats - keep), keep * sizeof(float));
    std::memcpy(m_handedOver + keep, data, floats * sizeof(float));
    m_handedOverFloats = keep + floats;
}

void Sonus2Sink::WorkerThread() {
    tmTaskletZone zone(2, "Sonus2Sink::WorkerThread");
    uint32_t half = 0;
    while (!m_stop.load()) {
        FrameQueue<PcmFrame>& queue = *m_pcmQueue.load();
        FramePtr<PcmFrame> frame = queue.PopUnless([&] { return m_stop.load() || IsTimeMarkerAtFront(queue); });
        if (m_stop.load()) return;
        if (!frame) {
            if (TakeFrontTimeMarker(queue, [&](uint64_t timestamp) { OnTimeMarker(timestamp, half); })) continue;
            if (FinishInput(half)) return;
            continue;  // a seek brought new input
        }
        // Stopped, or superseded by a seek's marker: the rest of the frame is not heard.
        if (TakeFrame(*frame, half)) m_framesWritten.fetch_add(frame->samples);
    }
}

// A new stretch of audio: nothing converted before it is heard, the engine drops what it still
// holds, and the clock stands at the marker's time until the next hand-over.
void Sonus2Sink::OnTimeMarker(uint64_t timestamp, uint32_t& half) {
    const AudioMetadata* metadata = m_metadata.load();
    m_resampler.Begin(metadata != nullptr ? metadata->sampleRate : 0);
    ScopedLock lock(m_submitMutex);
    EndEngineStreamLocked();
    m_readyHalf.store(kNothingWaits);
    m_fill[0] = 0;
    m_fill[1] = 0;
    half = 0;
    m_framesWritten.store(0);
    m_baseTime.store(timestamp);
    m_handedOverFloats = 0;
    m_takenBackFloats = 0;
    m_earlierStreamsNs = 0;
    ResetTailClockLocked();
}

// Converts the frame to stereo float with the volume (ChannelLayout::MixToStereo), a scratch
// array at a time, and passes it on. False when stopped meanwhile.
bool Sonus2Sink::TakeFrame(const PcmFrame& frame, uint32_t& half) {
    if (frame.channels == 0) return true;  // no values to play
    const float volume = m_workerVolume.load();
    for (uint32_t done = 0; done < frame.samples;) {
        const uint32_t piece = Smaller(frame.samples - done, kHalfFloats / 2);
        ChannelLayout::MixToStereo(frame.data + uint64_t{done} * frame.channels, frame.channels, piece, volume,
                                   m_scratch);
        if (!Resample(2 * piece, half)) return false;
        done += piece;
    }
    return true;
}

bool Sonus2Sink::Resample(uint32_t floats, uint32_t& half) {
    if (!m_resampler.IsConverting()) return AppendToHalves(m_scratch, floats, half);
    const float* input = m_scratch;
    uint32_t framesLeft = floats / 2;
    while (framesLeft > 0) {
        uint32_t consumed = framesLeft;
        uint32_t produced = kHalfFloats / 2;
        m_resampler.Process(input, consumed, m_resampled, produced);
        if (!AppendToHalves(m_resampled, produced * 2, half)) return false;
        if (consumed == 0 && produced == 0) break;  // nothing moves: the rest is dropped
        input += consumed * 2;
        framesLeft -= consumed;
    }
    return true;
}

// Copies into the current half; a full half waits until no half waits for the tick, is
// published, and the other half is filled from its start.
bool Sonus2Sink::AppendToHalves(const float* data, uint32_t count, uint32_t& half) {
    while (count > 0) {
        const uint32_t room = kHalfFloats - m_fill[half];
        if (room == 0) {
            if (!WaitUntilNothingWaits()) return false;
            PublishHalf(half);
            continue;
        }
        const uint32_t copied = Smaller(room, count);
        std::memcpy(&m_buffer[half][m_fill[half]], data, copied * sizeof(float));
        m_fill[half] += copied;
        data += copied;
        count -= copied;
    }
    return true;
}

// The half waits for the tick; the other one, handed over already, is filled from its start.
void Sonus2Sink::PublishHalf(uint32_t& half) {
    m_readyHalf.exchange(static_cast<int32_t>(half));
    half = 1 - half;
    m_fill[half] = 0;
}

// False when stopped, or when a seek's time marker waits: what is being appended is obsolete.
// The tick's hand-over, the stop and the marker's push each wake the queue's consumer.
bool Sonus2Sink::WaitUntilNothingWaits() {
    while (m_readyHalf.load() < kNothingWaits) {
        if (m_stop.load() || IsMarkerWaiting()) return false;
        m_pcmQueue.load()->WaitForConsumerWake();
    }
    return true;
}

bool Sonus2Sink::IsMarkerWaiting() {
    uint64_t marker = 0;
    return PeekFrontTimeMarker(*m_pcmQueue.load(), marker);
}

// The end of the input: what the resampler still holds is pushed out, and the last half waits
// for the tick however full it is. True when the worker is to end (its input has ended, or it
// was stopped); false when a seek brought new input meanwhile. The decision is taken under the
// lock that Start reads m_inputEnded under, so that a seek's Start either finds the worker ended
// or the worker finds the seek's input.
bool Sonus2Sink::FinishInput(uint32_t& half) {
    if (m_resampler.IsConverting()) {
        uint32_t produced = kHalfFloats / 2;
        while (m_resampler.Flush(m_resampled, produced)) {
            if (!AppendToHalves(m_resampled, produced * 2, half)) return m_stop.load();
            produced = kHalfFloats / 2;
        }
    }
    if (!WaitUntilNothingWaits()) return m_stop.load();
    PublishHalf(half);
    FrameQueue<PcmFrame>& queue = *m_pcmQueue.load();
    ScopedLock lock(m_submitMutex);
    if (!queue.IsFinished() || queue.GetCount() != 0) return false;
    m_inputEnded.store(true);
    return true;
}
