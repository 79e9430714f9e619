// AudioDecoderBase: what every audio decoder shares around its codec. It runs the decode thread
// over the parser's packet queue, owns the output queue and the pool of interleaved 16-bit
// PcmFrames (the sink hands every frame it took back through Release), flushes the output at a
// seek marker, ends the output when the input has ended and drained and reopens it when a seek
// refills the input, and tears down in the order that lets no thread wait for ever.
//
// The samples of packets that follow each other in the input go out together, up to
// kFrameSamples a frame (PcmGatherer): each frame is a hand-over between threads, and a sink
// that takes frames as fast as they come, the waveOut device behind it, wakes once per frame.
// What is gathered goes out as soon as no packet waits in the input (so the start and the end
// of the audio are not held back, and a sink that drains the queue never waits for samples that
// are decoded already); the codec pushes it before a gap; a seek marker discards it.
//
// One timeline for the sink: a seek marker gives the sink a time marker at the target at once,
// whether or not any sample follows (the track may end before the target). Where the samples
// after a seek start later than its target (a track that starts later), or those after a gap
// later than the end of the audio before it, silence fills the time between: the sink plays out
// what it holds and its clock moves on at the device's pace, never leaping.
//
// A codec derives from it, sets itself up in its constructor and calls StartDecoding; its
// destructor calls StopDecoding before it frees its codec state, since the decode thread calls
// into the codec until it has been joined.
//
// Threads: construction, GetFrameQueue and GetError on the main thread; the destructor on the
// thread that destroys the controller; the decode thread alone calls OnSeekMarker and DecodeBlock
// and pushes into the output queue; Release from any thread (the sink's, or whoever flushes).
#pragma once

#include <atomic>
#include <cstdint>

#include "FrameQueue.h"
#include "IAudioDecoder.h"
#include "IEncodedFrame.h"
#include "LoopPassWatch.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "PcmGatherer.h"
#include "TrackableContainer.h"

class AudioDecoderBase : public IAudioDecoder, public FrameOwner<PcmFrame> {
public:
    static constexpr uint32_t kOutputQueueLimit = 30;
    // The most samples per channel that the decoders gather into one output frame: four Opus
    // packets of the usual 20 ms, four long Vorbis blocks at 44.1 or 48 kHz. Each frame costs a
    // hand-over between threads, which for packets this cheap to decode is a noticeable share of
    // the work; the 30 frames of the output queue then hold 2.4 s or more, well within the 30 s
    // of packets that the reader gets ahead by before playback starts.
    static constexpr uint32_t kFrameSamples = 4096;

    ~AudioDecoderBase() override;
    AudioDecoderBase(const AudioDecoderBase&) = delete;
    AudioDecoderBase& operator=(const AudioDecoderBase&) = delete;

    FrameQueue<PcmFrame>* GetFrameQueue() override { return &m_frameQueue; }
    int GetError() override { return m_error.load(); }
    bool HasTakenUpLatestSeek() override;

    // Takes a frame back into the pool, whatever its size (time markers included).
    void Release(PcmFrame* frame) override;

    // The codec was accepted but the memory to gather its samples in was refused: the factory
    // then gives no decoder, as when the decoder itself cannot be allocated, and the other track
    // plays on without an error.
    bool WasRefusedMemory() const { return m_refusedMemory; }

protected:
    // The names under which the decoder's pool, pool mutex, gathered samples and thread zone are
    // registered.
    struct Names {
        const char* owner;        // the class, as the mutex's owner
        const char* poolTag;      // "Class::m_pool"
        const char* gatheredTag;  // "Class::m_gathered"
        const char* threadZone;   // "Class::DecodeThread"
    };

    // Reports CodecUnsupported until StartDecoding succeeds.
    AudioDecoderBase(const Names& names, FrameQueue<IEncodedFrame>* encodedFrames);

    // The codec is set up: starts the decode thread; when it cannot start, the decoder reports
    // CodecThreadStartFailed with its input and output queues closed.
    void StartDecoding();
    // Stops the decode thread and ends the output for good; the first thing a codec's destructor
    // does.
    void StopDecoding();
    bool IsStopping() const { return m_stop.load(); }

    // Decode thread: a seek marker, after the output has been flushed of the audio before it and
    // (`targetMarked`) a time marker at its target pushed; without that marker (no frame could be
    // had for it) the codec leads its first samples with one.
    virtual void OnSeekMarker(const IEncodedFrame& marker, bool targetMarked) = 0;
    // Decode thread: a block of the input (any of its laced frames may be damaged).
    virtual void DecodeBlock(const IEncodedFrame& block) = 0;

    // Set-up, once the codec is accepted: room to gather `capacity` samples (at least
    // kFrameSamples, more when a packet may be longer) of `channels` channels at `rate` samples a
    // second. False when the memory is refused.
    bool ReserveGathering(uint32_t channels, uint32_t capacity, uint32_t rate);
    // Decode thread: the input skipped damaged data; the samples after it are timed by their
    // blocks, and the time between the end of what was pushed and them is filled with silence.
    void MarkGap() { m_silenceFrom = m_pushedEnd; }
    // Decode thread: the samples gathered and not yet pushed.
    PcmGatherer& Gathered() { return m_gathered; }
    // Decode thread: what is gathered, converted to 16 bits, as one frame timed by its first
    // sample (dropped when no frame can be had); nothing is gathered afterwards.
    void PushGathered();
    // A time marker: the samples pushed after it start at `timestamp` (what is gathered before it
    // is pushed first, by the decoder, or it would be timed from the marker). False when no frame
    // can be had for it.
    bool PushTimeMarker(uint64_t timestamp);
    // The newest pooled frame of the size wanted; a new one when the pool has none (null when
    // that is refused).
    PcmFrame* AcquirePcmFrame(uint32_t channels, uint32_t samples);
    // Waits while the sink is kOutputQueueLimit frames behind; a frame made from a block that a
    // seek has overtaken meanwhile is dropped instead.
    void PushPcm(PcmFrame* frame);

private:
    void DecodeThread();
    void ThreadRefused();
    void FillSilenceUntil(uint64_t time);
    void WaitForMoreInput(uint64_t seenFlushCount);
    void RestUntilSeek(uint64_t seenFlushCount);
    void FreePool();

    const char* m_threadZone;
    TrackableVector<PcmFrame*> m_pool;
    NoxMutex m_poolMutex;
    FrameQueue<IEncodedFrame>* m_encodedFrames;
    FrameQueue<PcmFrame> m_frameQueue;
    PcmGatherer m_gathered;
    uint32_t m_rate = 0;
    // Decode thread: the time just after the last sample pushed, and where silence is to start
    // when the next samples come later (kNoSilence: they follow on).
    static constexpr uint64_t kNoSilence = UINT64_MAX;
    uint64_t m_pushedEnd = kNoSilence;
    uint64_t m_silenceFrom = kNoSilence;
    // The input's flush count as the decoder took the latest seek marker (its target's time
    // marker pushed by then).
    std::atomic<uint64_t> m_seekTakenUp{0};
    uint64_t m_blockFlushes = 0;  // decode thread: the input's flush count as the block was taken
    LoopPassWatch m_loopPasses;   // decode thread
    std::atomic<bool> m_stop{false};
    NoxThread m_decodeThread;
    std::atomic<int32_t> m_error{CodecUnsupported};
    bool m_refusedMemory = false;
};
