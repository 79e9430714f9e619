// VideoDecoderBase: the two-stage video pipeline every video decoder shares around its codec.
// DecodeThread takes the parser's blocks and hands each to the codec, which decodes them into
// planar YuvFrames (copied into pooled blocks, or in place in the decoder's picture buffers) and
// gives them back through EmitPicture; ConvertThread converts them into BGRA VideoFrames (sharing
// pictures from 720p up with BgraConverter's helper thread). Both kinds of picture are pooled
// here and come back through Release. The base handles seek markers (both queues flushed, the
// codec told to drop what it holds), pictures made stale by a seek on their way, the end of the
// input (the codec drained, the output finished, and reopened by a later seek), late pictures,
// the counts, giving up, and the decoder's share of the thread budget.
//
// A codec derives from it, sets itself up in its constructor and calls StartDecoding (or
// RefuseCodec); its destructor calls StopDecoding before its own members go, since both threads
// call into the codec until they have been joined.
//
// Threads: the controller's thread calls GetFrameQueue, SetSkipThreshold and GetError and
// releases VideoFrames; the destructor runs on whichever thread destroys the controller; the
// codec's hooks run on DecodeThread alone. Lock order: a queue's lock may be held while
// m_poolMutex (or a picture buffer pool's mutex) is taken, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>

#include "BgraConverter.h"
#include "DecoderThreadBudget.h"
#include "FrameOwner.h"
#include "FramePool.h"
#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "IVideoDecoder.h"
#include "LoopPassWatch.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "PictureBufferPool.h"

class VideoDecoderBase : public IVideoDecoder, public FrameOwner<YuvFrame>, public FrameOwner<VideoFrame> {
public:
    static constexpr uint32_t kQueuedPictures = 5;
    // A late key frame is still shown when it is at most this far behind the threshold.
    static constexpr uint64_t kKeyFrameLatenessNs = 10000000;
    // The codec's own worker threads chosen from the picture size and rate and the free cores.
    static constexpr uint32_t kThreadsFromPictureSize = 0;
    static constexpr uint32_t kMaxDecoderThreads = 8;

    // Threads for pictures of that size and rate when the decoder thread budget
    // (DecoderThreadBudget) has that many cores free: one per kPixelRatePerThread of pixels a
    // second (rounded up), at most kMaxDecoderThreads and the free cores. Played on the clock a
    // picture only has to be ready by its time: one thread decodes 1080p30 several times over
    // as fast as it plays, and every thread more costs CPU as the codec's threads hand work to
    // each other and wake for each picture (bench/README.md: on four cores three libvpx threads
    // took a quarter more CPU than one for the same 1080p30 playback). 1080p60 gets two and
    // 2160p30 four, so that a slower or busier machine keeps up too. A track that states no rate
    // is taken at kAssumedPicturesPerSecond, the most a 60 Hz host shows. VP8 leaves
    // kCoresKeptFromVp8 of the free cores to the conversion stage's threads and never takes more
    // than are free: libvpx's VP8 threads wait for each other's rows by spinning, so one of them
    // preempted stalls them all (bench/README.md: on four cores, four of them took longer and
    // twice the CPU of two). VP9's and AV1's threads block while they wait and lose nothing.
    static constexpr uint64_t kPixelRatePerThread = uint64_t{1920} * 1080 * 30;
    static constexpr uint32_t kAssumedPicturesPerSecond = 60;
    static constexpr uint32_t kCoresKeptFromVp8 = 2;
    static uint32_t DecoderThreadsFor(uint32_t codec, uint32_t width, uint32_t height, uint64_t pictureInterval,
                                      uint32_t freeCores);
    // Pictures in place are not allocated by YuvFrame::Allocate, which checks the caps: the same
    // check, before a picture of that size goes on to be converted.
    static bool MediaLimitsAllow(uint32_t width, uint32_t height);
    // The matrix that a track's MatrixCoefficients names (ISO/IEC 23091-4); unspecified and the
    // rest BT.601.
    static YuvMatrix MatrixOfTrack(const TrackColour& colour, const YuvLayout& layout);

    // Sees every decoded picture on ConvertThread before the conversion stage handles it; lets
    // checks compare the planes with an independent decode.
    class PictureTap {
    public:
        virtual void OnPicture(const YuvFrame& picture) = 0;

    protected:
        ~PictureTap() = default;
    };

    ~VideoDecoderBase() override;
    VideoDecoderBase(const VideoDecoderBase&) = delete;
    VideoDecoderBase& operator=(const VideoDecoderBase&) = delete;

    FrameQueue<VideoFrame>* GetFrameQueue() override { return &m_frameQueue; }
    void SetSkipThreshold(uint64_t mediaTime) override { m_skipThreshold.store(mediaTime); }
    int GetError() override { return m_error.load(); }
    VideoDecoderCounts GetCounts() override;
    void DiscardPicturesFromBeforeSeek() override;
    uint32_t GetThreadCount() const { return m_threads; }

    // Flush markers are freed; every other picture goes back to its pool. Any thread.
    void Release(YuvFrame* frame) override;
    void Release(VideoFrame* frame) override;

    // Diagnostics: pictures handed to conversion, lost to errors (those discarded while waiting
    // for a key frame after damaged data among them), dropped as late.
    uint32_t GetDecodedCount() const { return m_decodedCount.load(); }
    uint32_t GetErrorCount() const { return m_errorCount.load(); }
    uint32_t GetSkippedCount() const { return m_skippedCount.load(); }
    // The queue between the two stages, for diagnostics.
    FrameQueue<YuvFrame>* GetYuvQueue() { return &m_yuvQueue; }

    // A pooled picture of that geometry, or a new one; null when it cannot be had.
    YuvFrame* AcquireYuvFrame(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha);
    // A pooled record without planes of its own (for planes in a picture buffer), or a new one.
    YuvFrame* AcquireYuvHeader();
    VideoFrame* AcquireVideoFrame(uint32_t width, uint32_t height);

protected:
    // The names under which the decoder's pools, pool mutex and thread zones are registered.
    struct Names {
        const char* owner;              // the class, as the pool mutex's owner
        const char* yuvPoolTag;         // "Class::m_yuvPool"
        const char* videoFramePoolTag;  // "Class::m_videoFramePool"
        const char* decodeZone;         // "Class::DecodeThread"
        const char* convertZone;        // "Class::ConvertThread"
        const char* pictureBufferTag;   // "Class::PictureBuffer"
    };

    // Its threads come from the shared decoder thread budget, given back when it goes; `threads`
    // overrides the choice from the metadata's picture size and the free cores (checks compare
    // decodes). Each picture buffer pool holds at most `pictureBuffers` buffers.
    VideoDecoderBase(const Names& names, uint32_t pictureBuffers, const VideoMetadata* metadata,
                     FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap, uint32_t threads);

    // The codec is set up: starts ConvertThread, then DecodeThread. When a thread cannot start
    // the decoder gives up with CodecThreadStartFailed (the input queue is then closed, so that
    // the reader discards the packets, and both picture queues, so that no consumer waits for
    // pictures that never come).
    void StartDecoding();
    // The codec takes no such track: reported as CodecUnsupported, and nothing is started.
    void RefuseCodec() { m_error.store(CodecUnsupported); }
    // Stops and joins both threads; the first thing a codec's destructor does.
    void StopDecoding();
    // A decoder that will never produce a picture (a worker could not start, or the pictures are
    // in a layout it cannot show) says so and ends its workers.
    void GiveUp(int error);

    // DecodeThread: set the codec up as the thread starts, and free it as the thread ends.
    virtual void OpenCodec() = 0;
    virtual void CloseCodec() = 0;
    // DecodeThread: one block of the input (any of its laced frames may be damaged). The codec
    // stops early when IsStopping or SeekPending says so.
    virtual void DecodeBlock(const IEncodedFrame& block) = 0;
    // DecodeThread: a seek; the codec drops the pictures it still holds from before it.
    virtual void FlushCodec() {}
    // DecodeThread: the input has ended and drained; the codec hands out what it still holds.
    virtual void DrainCodec() {}

    uint32_t CodecKind() const { return m_codecKind; }
    const TrackColour& TrackColourOfMetadata() const { return m_trackColour; }
    // The thread rule for this decoder's picture size (or the threads asked for).
    uint32_t ThreadsFor(uint32_t freeCores) const;
    bool IsStopping() const { return m_stop.load(); }
    // The input was flushed after the blocks now being decoded were queued: a seek is under way.
    bool SeekPending();
    PictureBufferPool& ColourBuffers() { return m_colourBuffers; }
    PictureBufferPool& AlphaBuffers() { return m_alphaBuffers; }

    // DecodeThread: after a gap in the input, pictures are discarded until a key frame;
    // `isKeyFrame` is asked only while one is awaited. True: discard this one.
    template <class IsKeyFrame>
    bool AwaitsKeyFrame(IsKeyFrame isKeyFrame) {
        if (m_awaitingKeyFrame && isKeyFrame()) m_awaitingKeyFrame = false;
        return m_awaitingKeyFrame;
    }
    // Whether a picture of that time is dropped as late: a key frame only slightly late is kept,
    // it is the start of everything that follows (`isKeyFrame` is asked only then).
    template <class IsKeyFrame>
    bool IsLate(uint64_t timestamp, IsKeyFrame isKeyFrame) const {
        const uint64_t threshold = m_skipThreshold.load();
        if (timestamp >= threshold) return false;
        if (threshold - timestamp > kKeyFrameLatenessNs) return true;
        return !isKeyFrame();
    }
    // A picture decoded from before the seek target: not shown, and the pictures from the target
    // on are no longer held against the controller's clock of before the seek.
    void PassBeforeSeekTarget() { m_skipThreshold.store(0); }
    // DecodeThread: a block decoded without error (a looped stream still yields pictures).
    void NoteBlockDecoded() { m_loopPasses.BlockDecoded(); }
    void CountCorrupted() { m_errorCount.fetch_add(1); }
    void CountSkipped() { m_skippedCount.fetch_add(1); }
    // DecodeThread: a decoded picture, its colour and planes set, goes to the conversion stage
    // timed at `timestamp`; null counts as a picture lost.
    void EmitPicture(YuvFrame* picture, uint64_t timestamp);

    // One row of kMaxPictureDimension samples of `sampleBytes` bytes, each `value` (a constant
    // plane, at stride 0: an opaque alpha plane, neutral chroma). Allocated once and kept until
    // the decoder goes, as queued pictures point into it; null when refused.
    const uint8_t* UniformRow(uint16_t value, uint32_t sampleBytes);

private:
    struct UniformRowSlot {
        uint16_t value = 0;
        uint32_t sampleBytes = 0;
        uint8_t* row = nullptr;
    };
    static constexpr uint32_t kUniformRows = 4;

    void DecodeThread();
    void ThreadRefused();
    void HandleSeekMarker(uint64_t inputFlushes);
    bool InputHasEnded();
    bool IsStale(const YuvFrame& picture) const;
    template <class T, class U>
    void IdleAtEndOfInput(FrameQueue<T>& input, uint64_t seenFlushCount, FrameQueue<U>& output);
    template <class U>
    void FinishUnlessSeeking(FrameQueue<U>& output);
    void RestUntilSeek(uint64_t inputFlushes);
    void ConvertThread();
    void ConvertPicture(const YuvFrame& picture);

    const Names m_names;
    // Declared first, so that they outlast every queued picture that shows one of their buffers.
    PictureBufferPool m_colourBuffers;
    PictureBufferPool m_alphaBuffers;
    FramePool<YuvFrame> m_yuvPool;
    FramePool<VideoFrame> m_videoFramePool;
    NoxMutex m_poolMutex;
    FrameQueue<YuvFrame> m_yuvQueue;
    FrameQueue<IEncodedFrame>* m_encodedFrames;
    FrameQueue<VideoFrame> m_frameQueue;
    uint32_t m_codecKind;  // the metadata's codec, read once
    TrackColour m_trackColour;  // the metadata's Colour element, for pictures that leave colour unknown
    // What the thread rule reads: the threads asked for (kThreadsFromPictureSize: the rule's
    // choice) and the metadata's picture size and rate.
    uint32_t m_requestedThreads;
    uint32_t m_pictureWidth;
    uint32_t m_pictureHeight;
    uint64_t m_pictureInterval;
    DecoderThreadBudget::Share m_threadShare;  // held until the workers have ended
    uint32_t m_threads;                         // the codec's threads
    PictureTap* m_tap;
    BgraConverter m_converter;  // ConvertThread only (its helper thread is its own)
    std::atomic<uint64_t> m_skipThreshold{0};
    // The input's flush count when the blocks now being decoded were queued. Another flush means
    // a seek is under way: what was made before its marker is stale and is not shown.
    std::atomic<uint64_t> m_inputGeneration{0};
    std::atomic<bool> m_stop{false};
    NoxThread m_decodeThread;
    NoxThread m_convertThread;
    std::atomic<int> m_error{CodecErrorNone};
    std::atomic<uint32_t> m_parsedCount{0};
    std::atomic<uint32_t> m_decodedCount{0};
    std::atomic<uint32_t> m_convertedCount{0};
    std::atomic<uint32_t> m_errorCount{0};
    std::atomic<uint32_t> m_skippedCount{0};
    // DecodeThread only: after a gap in the input, pictures are discarded until a key frame.
    bool m_awaitingKeyFrame = false;
    // DecodeThread only: whether a looped stream still yields pictures.
    LoopPassWatch m_loopPasses;
    UniformRowSlot m_uniformRows[kUniformRows];  // DecodeThread only
};
