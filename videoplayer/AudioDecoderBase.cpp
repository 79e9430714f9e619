#include "AudioDecoderBase.h"

#include <cstring>

#include "AudioTime.h"
#include "ConvertToInt16.h"
#include "NOXMemory.h"
#include "VireDiagnostics.h"

AudioDecoderBase::AudioDecoderBase(const Names& names, FrameQueue<IEncodedFrame>* encodedFrames)
    : m_threadZone(names.threadZone),
      m_pool(names.poolTag),
      m_poolMutex(0, names.owner, "m_poolMutex"),
      m_encodedFrames(encodedFrames),
      m_frameQueue(CountLimit{kOutputQueueLimit}, this),
      m_gathered(names.gatheredTag) {}

AudioDecoderBase::~AudioDecoderBase() {
    StopDecoding();  // already done by the codec; a decoder that never started has no thread
    m_frameQueue.Flush();  // queued frames back into the pool; a closed queue stays finished
    FreePool();
}

// A decoder without its thread would never fill its queue: it says so, closes its input as for a
// codec the factory refuses (so that the reader discards the packets instead of piling them up)
// and its output (so that no consumer waits).
// The thread is made by noxcore's starter thread, so that the controller's tick does not wait for
// the system to map its stack; a thread the system refuses is handled there (ThreadRefused).
void AudioDecoderBase::StartDecoding() {
    m_error.store(CodecErrorNone);
    if (!m_decodeThread.StartDeferred(&AudioDecoderBase::DecodeThread, this, &AudioDecoderBase::ThreadRefused))
        ThreadRefused();
}

void AudioDecoderBase::ThreadRefused() {
    m_error.store(CodecThreadStartFailed);
    m_encodedFrames->Close();
    m_frameQueue.Close();
}

// Stop first, so that a Push woken by the close leaves at once instead of decoding on into a
// queue that discards everything. The thread may be waiting for a seek to reopen its ended
// input: it is woken to see the stop.
void AudioDecoderBase::StopDecoding() {
    m_stop.store(true);
    m_frameQueue.Close();
    m_encodedFrames->WakeConsumer();
    if (m_decodeThread.IsJoinable()) m_decodeThread.Join();
}

void AudioDecoderBase::DecodeThread() {
    tmTaskletZone zone(2, m_threadZone);
    while (!m_stop.load()) {
        // The thread may wait next: nothing decoded stays behind.
        if (m_encodedFrames->GetCount() == 0) PushGathered();
        const uint64_t flushesBeforePop = m_encodedFrames->GetFlushCount();
        uint64_t flushesAtPop = 0;
        // The stop ends the wait for a block: a decoder dropped by a switch of the audio track
        // has an input that stays open, and the reader may not bring it another block (it
        // waits for data, or for room in the video queue).
        FramePtr<IEncodedFrame> frame = m_encodedFrames->PopUnless([this] { return m_stop.load(); }, &flushesAtPop);
        m_blockFlushes = flushesAtPop;
        if (!frame) {
            WaitForMoreInput(flushesBeforePop);
        } else if (frame->IsMarker()) {
            m_frameQueue.Flush();
            m_gathered.Clear();  // from before the seek
            const uint64_t target = frame->GetSeekTarget();
            const bool targetMarked = PushTimeMarker(target);
            m_pushedEnd = target;
            m_silenceFrom = targetMarked ? target : kNoSilence;
            m_seekTakenUp.store(flushesAtPop);
            m_loopPasses.Restart();
            OnSeekMarker(*frame, targetMarked);
        } else if (m_loopPasses.IsBarren(frame->GetLoopOffset())) {
            RestUntilSeek(flushesAtPop);
        } else {
            const uint64_t addedBefore = m_gathered.GetAddedTotal();
            DecodeBlock(*frame);
            if (m_gathered.GetAddedTotal() != addedBefore) m_loopPasses.BlockDecoded();
        }
    }
}

// A looped stream that yields no sound (LoopPassWatch) ends the output as at the end of the
// input, and the decoder takes nothing more until a seek flushes the input: the reader then
// rests on the full packet queue instead of replaying for a codec that fails on every pass.
void AudioDecoderBase::RestUntilSeek(uint64_t seenFlushCount) {
    m_frameQueue.Finish();
    m_encodedFrames->WaitForFlush(seenFlushCount, [this] { return !m_stop.load(); });
}

// The input has ended and drained, so the output ends too. The thread stays: a seek while the
// video still plays refills the input, led by a seek marker that reopens the output. It waits
// until the seek's flush reopens the input (the flush count was read before the Pop that found
// the end, so a seek made since then is not missed) or it is stopped.
void AudioDecoderBase::WaitForMoreInput(uint64_t seenFlushCount) {
    m_frameQueue.Finish();
    m_encodedFrames->WaitWhileEnded(seenFlushCount, [this] { return !m_stop.load(); });
}

// A seek flushes the input before its marker comes: until the decoder has taken the marker, its
// output may still hold (or get) audio from before the seek, and the sink would be started on it.
bool AudioDecoderBase::HasTakenUpLatestSeek() {
    return m_seekTakenUp.load() == m_encodedFrames->GetFlushCount() || m_frameQueue.IsFinished();
}

// What the decoder makes of a block from before the input's latest flush is obsolete: asked under
// the output's lock as it goes in, and again whenever the wait for room ends (the controller wakes
// it after a seek), so that a decoder waiting on a full output of such audio moves on to the
// seek's marker.
void AudioDecoderBase::PushPcm(PcmFrame* frame) {
    m_frameQueue.PushIf(frame, [this] { return m_encodedFrames->GetFlushCount() == m_blockFlushes; });
}

bool AudioDecoderBase::ReserveGathering(uint32_t channels, uint32_t capacity, uint32_t rate) {
    m_rate = rate;
    if (m_gathered.Reserve(channels, capacity)) return true;
    m_refusedMemory = true;
    return false;
}

void AudioDecoderBase::PushGathered() {
    const uint32_t samples = m_gathered.GetCount();
    if (samples == 0) return;
    const uint32_t channels = m_gathered.GetChannels();
    const uint64_t firstTime = m_gathered.GetFirstTime();
    FillSilenceUntil(firstTime);
    const uint64_t length = SamplesToNs(samples, m_rate);
    m_pushedEnd = firstTime > UINT64_MAX - length ? UINT64_MAX : firstTime + length;
    PcmFrame* frame = IsStopping() ? nullptr : AcquirePcmFrame(channels, samples);
    if (frame != nullptr) {
        frame->timestamp = firstTime;
        frame->samples = samples;
        frame->channels = channels;
        ConvertInterleavedToInt16(m_gathered.GetSamples(), frame->data, uint64_t{samples} * channels);
    }
    m_gathered.Clear();
    if (frame != nullptr) PushPcm(frame);
}

// Silent frames of up to kFrameSamples from m_silenceFrom to `time`, if that is later. A seek
// meanwhile (the input flushed) or the stop ends them: what they fill is obsolete.
void AudioDecoderBase::FillSilenceUntil(uint64_t time) {
    const uint64_t from = m_silenceFrom;
    m_silenceFrom = kNoSilence;
    if (from == kNoSilence || time <= from) return;
    const uint32_t channels = m_gathered.GetChannels();
    const uint64_t flushes = m_encodedFrames->GetFlushCount();
    uint64_t left = NsToSamples(time - from, m_rate);
    uint64_t at = from;
    while (left > 0 && !IsStopping() && m_encodedFrames->GetFlushCount() == flushes) {
        const auto samples = static_cast<uint32_t>(left < kFrameSamples ? left : kFrameSamples);
        PcmFrame* frame = AcquirePcmFrame(channels, samples);
        if (frame == nullptr) return;  // the sink then times the next samples from the gap's start
        frame->timestamp = at;
        frame->samples = samples;
        frame->channels = channels;
        std::memset(frame->data, 0, sizeof(int16_t) * samples * channels);
        PushPcm(frame);
        left -= samples;
        at += SamplesToNs(samples, m_rate);
    }
}

bool AudioDecoderBase::PushTimeMarker(uint64_t timestamp) {
    PcmFrame* marker = AcquirePcmFrame(0, 0);
    if (marker == nullptr) return false;
    marker->timestamp = timestamp;
    marker->samples = 0;
    marker->channels = 0;
    PushPcm(marker);
    return true;
}

// The newest frame of the size wanted, so that the frames in use stay few and warm.
PcmFrame* AudioDecoderBase::AcquirePcmFrame(uint32_t channels, uint32_t samples) {
    {
        ScopedLock lock(m_poolMutex);
        for (size_t i = m_pool.size(); i-- > 0;) {
            PcmFrame* frame = m_pool[i];
            if (frame->channels == channels && frame->samples == samples) {
                m_pool.erase(&m_pool[i]);
                return frame;
            }
        }
    }
    return PcmFrame::Allocate(samples, channels);
}

void AudioDecoderBase::Release(PcmFrame* frame) {
    ScopedLock lock(m_poolMutex);
    if (m_pool.push_back(frame)) return;
    lock.Unlock();
    NOXFreeWithTracking(frame);  // the pool cannot grow: the frame goes instead of leaking
}

void AudioDecoderBase::FreePool() {
    ScopedLock lock(m_poolMutex);
    for (PcmFrame* frame : m_pool) NOXFreeWithTracking(frame);
    m_pool.clear();
}
