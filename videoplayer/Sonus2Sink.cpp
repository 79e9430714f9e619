#include "Sonus2Sink.h"

#include <cstring>

#include "AudioTime.h"
#include "ModuleLog.h"
#include "VireDiagnostics.h"
#include "VireTime.h"

namespace {

constexpr uint32_t kHandOverPollMs = 1;
constexpr float kSampleScale = 0.000030517578125f;  // 2^-15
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
    Stop();
}

void Sonus2Sink::SetEngine(Sonus2AudioFunction audioFunction, Sonus2PositionFunction positionFunction,
                           int32_t channel) {
    m_audioFunction = audioFunction;
    m_positionFunction = positionFunction;
    m_channel = channel;
}

// After a seek the old worker is replaced: its halves are emptied and the engine is told before
// the new worker starts. A time marker at the head of the queue rebases the clock before the
// new worker runs, so that no position read while it takes the marker is an old one.
void Sonus2Sink::Start(const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) {
    if (m_thread.IsJoinable() || m_inputEnded.load()) Stop();
    m_metadata.store(metadata);
    m_pcmQueue.store(queue);
    m_workerVolume.store(m_volume);
    m_resampler.Begin(metadata != nullptr ? metadata->sampleRate : 0);
    uint64_t marker = 0;
    if (PeekFrontTimeMarker(*queue, marker)) {
        m_baseTime.store(marker);
        m_framesSinceMarker.store(0);
    }
    if (m_thread.Start(&Sonus2Sink::WorkerThread, this)) return;
    NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "Sonus2Sink: could not start the output thread");
    // Nothing will be handed over: the input counts as ended and the position runs on by the
    // clock from the start, so that the picture still plays to its end.
    m_pcmQueue.store(nullptr);  // not read: its time markers no longer give the position
    ScopedLock lock(m_submitMutex);
    m_inputEnded.store(true);
    m_tailClock.Start();
    m_tailClockStarted = true;
}

void Sonus2Sink::Stop() {
    m_stop.store(true);
    if (m_thread.IsJoinable()) m_thread.Join();
    m_stop.store(false);
    ScopedLock lock(m_submitMutex);
    ResetAfterWorker();
    if (m_audioFunction != nullptr) m_audioFunction(nullptr, kSonus2EndOfStream, m_channel);
}

// The frames taken since the last time marker are thrown away with the halves, and the next
// worker goes on with the frame after them: the clock moves past them, or audio would run
// ahead of the picture from here on. (After a seek none of them has been handed over: the
// controller keeps the sink paused until it starts it again.)
void Sonus2Sink::ResetAfterWorker() {
    const AudioMetadata* metadata = m_metadata.load();
    const uint64_t discarded = m_framesSinceMarker.exchange(0);
    m_baseTime.fetch_add(SamplesToNs(discarded, metadata != nullptr ? metadata->sampleRate : 0));
    m_metadata.store(nullptr);
    m_pcmQueue.store(nullptr);
    m_streaming = false;
    m_readyHalf.store(kNothingWaits);
    m_framesSubmitted = 0;
    m_framesWritten.store(0);
    m_inputEnded.store(false);
    m_fill[0] = 0;
    m_fill[1] = 0;
    m_tailClock = Stopwatch();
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
    if (!m_streaming) return m_baseTime.load() + (m_tailClockStarted ? m_tailClock.GetElapsed() : 0);
    const uint64_t framesPlayed = m_played.Update(m_positionFunction(m_channel)) / 2;
    if (m_inputEnded.load() && framesPlayed >= m_framesSubmitted && !m_tailClockStarted) {
        m_tailClock.Start();
        m_tailClockStarted = true;
    }
    return m_tailClock.GetElapsed() + framesPlayed * kNsPerFrameNumerator / kNsPerFrameDenominator + m_baseTime.load();
}

bool Sonus2Sink::IsFinished() {
    const AudioMetadata* metadata = m_metadata.load();
    if (!m_inputEnded.load() || metadata == nullptr) return false;
    ScopedLock lock(m_submitMutex);
    return GetPositionLocked() > m_baseTime.load() + SamplesToNs(m_framesWritten.load(), metadata->sampleRate);
}

void Sonus2Sink::OnTick(uint64_t /*timestamp*/) {
    m_workerVolume.store(m_volume);
    ScopedLock lock(m_submitMutex);
    SubmitWaitingHalf();
}

// At most one half per tick, and only when the engine has room for all of it.
void Sonus2Sink::SubmitWaitingHalf() {
    const int32_t half = m_readyHalf.load();
    if (half >= kNothingWaits) return;
    if (m_audioFunction == nullptr || m_positionFunction == nullptr) return;  // no engine to play on
    const uint32_t space = m_audioFunction(nullptr, 0, m_channel);
    if (space < m_fill[half]) return;
    if (m_pauseCount != 0) return;
    if (!m_streaming) {
        m_streaming = true;
        m_startPosition = m_positionFunction(m_channel);
        m_played.Reset(m_startPosition);
    }
    m_framesSubmitted += m_fill[half] / 2;
    m_audioFunction(m_buffer[half], m_fill[half], m_channel);
    m_readyHalf.store(kHandedOver);
}

void Sonus2Sink::WorkerThread() {
    tmTaskletZone zone(2, "Sonus2Sink::WorkerThread");
    uint32_t half = 0;
    while (!m_stop.load()) {
        FramePtr<PcmFrame> frame = m_pcmQueue.load()->Pop();
        if (!frame) {
            FinishInput(half);
            return;
        }
        if (frame->IsTimeMarker()) {
            m_baseTime.store(frame->timestamp);
            m_framesSinceMarker.store(0);
            continue;
        }
        m_framesSinceMarker.fetch_add(frame->samples);  // taken, whether or not it is heard
        if (!TakeFrame(*frame, half)) return;
        m_framesWritten.fetch_add(frame->samples);
    }
}

// Converts the frame's first 2 × samples values (each mono sample twice) to float with the
// volume, a scratch array at a time, and passes them on. False when stopped meanwhile.
bool Sonus2Sink::TakeFrame(const PcmFrame& frame, uint32_t& half) {
    if (frame.channels == 0) return true;  // no values to play
    const float volume = m_workerVolume.load();
    const uint64_t total = uint64_t{2} * frame.samples;
    for (uint64_t done = 0; done < total;) {
        const auto piece = static_cast<uint32_t>(Smaller<uint64_t>(total - done, kHalfFloats));
        for (uint32_t k = 0; k < piece; ++k) {
            const uint64_t index = done + k;
            const int16_t sample = frame.data[frame.channels == 1 ? index / 2 : index];
            m_scratch[k] = volume == 0.0f ? 0.0f : (static_cast<float>(sample) * volume) * kSampleScale;
        }
        if (!Resample(piece, half)) return false;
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
            m_readyHalf.exchange(static_cast<int32_t>(half));
            half = 1 - half;
            m_fill[half] = 0;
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

bool Sonus2Sink::WaitUntilNothingWaits() {
    while (m_readyHalf.load() < kNothingWaits) {
        if (m_stop.load()) return false;
        NoxThreadSleep(kHandOverPollMs);
    }
    return true;
}

// The end of the input: what the resampler still holds is pushed out, and the last half waits
// for the tick however full it is.
void Sonus2Sink::FinishInput(uint32_t half) {
    if (m_resampler.IsConverting()) {
        uint32_t produced = kHalfFloats / 2;
        while (m_resampler.Flush(m_resampled, produced)) {
            if (!AppendToHalves(m_resampled, produced * 2, half)) return;
            produced = kHalfFloats / 2;
        }
    }
    if (!WaitUntilNothingWaits()) return;
    m_readyHalf.exchange(static_cast<int32_t>(half));
    m_inputEnded.store(true);
}
