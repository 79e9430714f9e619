// VpxDecoder: VP8/VP9 decoding (with an optional alpha stream in each block's additional data)
// on DecodeThread into planar YuvFrames, and their conversion into BGRA VideoFrames on
// ConvertThread (which shares pictures from 720p up with BgraConverter's helper thread). Both
// kinds of picture are pooled here and come back through Release. VP9 pictures stay in the
// picture buffers libvpx decoded them into (PictureBufferPool); VP8 pictures are copied into
// planar blocks, as its decoder takes no outside buffers.
//
// Threads: the controller's thread calls GetFrameQueue, SetSkipThreshold and GetError and
// releases VideoFrames; the destructor runs on whichever thread destroys the controller; the
// libvpx contexts and the alpha decision belong to DecodeThread alone, except that AlphaThread
// decodes each alpha picture DecodeThread hands it while DecodeThread waits for the outcome.
// Lock order: a queue's lock may be held while m_poolMutex (or a picture buffer pool's mutex)
// is taken, never the reverse.
#pragma once

#include <vpx/vpx_decoder.h>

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
#include "Semaphore.h"

class VpxDecoder final : public IVideoDecoder, public FrameOwner<YuvFrame>, public FrameOwner<VideoFrame> {
public:
    static constexpr uint32_t kQueuedPictures = 5;
    // A late key frame is still shown when it is at most this far behind the threshold.
    static constexpr uint64_t kKeyFrameLatenessNs = 10000000;
    // libvpx's own worker threads per stream (the alpha stream at most as many as the colour one).
    static constexpr uint32_t kThreadsFromPictureSize = 0;
    static constexpr uint32_t kMaxDecoderThreads = 8;

    // Threads for pictures of that size when the decoder thread budget (DecoderThreadBudget)
    // has that many cores free: one per 640×360 of picture (rounded up), none besides the
    // caller's below that, at most kMaxDecoderThreads and the free cores. A 60 Hz host must
    // keep up with 1080p60 and 2160p30, which one thread cannot. VP8 leaves kCoresKeptFromVp8
    // of the free cores to the conversion stage's two threads and never takes more than are
    // free: libvpx's VP8 threads wait for each other's rows by spinning, so one of them
    // preempted stalls them all (bench/README.md: on four cores, four of them took longer and
    // twice the CPU of two). VP9's threads block while they wait and lose nothing.
    static constexpr uint32_t kCoresKeptFromVp8 = 2;
    static uint32_t DecoderThreadsFor(uint32_t codec, uint32_t width, uint32_t height, uint32_t freeCores);

    // Sees every decoded picture on ConvertThread before the conversion stage handles it; lets
    // checks compare the planes with an independent decode.
    class PictureTap {
    public:
        virtual void OnPicture(const YuvFrame& picture) = 0;

    protected:
        ~PictureTap() = default;
    };

    // Made by CreateVideoDecoder (without a tap). Starts ConvertThread, then DecodeThread,
    // unless the codec is neither VP8 nor VP9 (CodecUnsupported) or a thread cannot start
    // (CodecThreadStartFailed; the input queue is then closed, so that the reader discards the
    // packets, and both picture queues, so that no consumer waits for pictures that never come).
    // Pictures in a layout the conversion does not take (chroma subsampled by more than two, a
    // bit depth other than 8, 10 or 12) give up the track the same way, with CodecUnsupported.
    // Its threads come from the shared decoder thread budget, given back when it goes;
    // `threads` overrides the choice from the metadata's picture size and the free cores
    // (checks compare decodes).
    VpxDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap = nullptr,
               uint32_t threads = kThreadsFromPictureSize);
    // The owner finishes the input queue first, so that DecodeThread cannot stay blocked on it.
    ~VpxDecoder() override;
    VpxDecoder(const VpxDecoder&) = delete;
    VpxDecoder& operator=(const VpxDecoder&) = delete;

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

private:
    enum class AlphaOutcome { None, Decoded, Failed };

    uint32_t ThreadsFor(uint32_t freeCores) const;
    bool StartWorkers();
    void GiveUp(int error);

    void DecodeThread();
    void HandleSeekMarker(uint64_t inputFlushes);
    bool InputHasEnded();
    bool SeekPending();
    bool IsStale(const YuvFrame& picture) const;
    template <class T, class U>
    void IdleAtEndOfInput(FrameQueue<T>& input, uint64_t seenFlushCount, FrameQueue<U>& output);
    template <class U>
    void FinishUnlessSeeking(FrameQueue<U>& output);
    void RestUntilSeek(uint64_t inputFlushes);
    bool InitialiseContext(vpx_codec_ctx_t& context, PictureBufferPool& buffers, uint32_t threads,
                           bool* external) const;
    void DecodeBlock(const IEncodedFrame& block);
    void DecodePicture(const IEncodedFrame& block, uint32_t index);
    AlphaOutcome BeginAlpha(const IEncodedFrame& block, bool* onAlphaThread);
    AlphaOutcome AwaitAlpha();
    void AlphaThread();
    void EndAlphaThread();
    bool AwaitsKeyFrame(const uint8_t* data, uint32_t size);
    bool IsLate(uint64_t timestamp, const uint8_t* data, uint32_t size) const;
    bool IsKeyFrame(const uint8_t* data, uint32_t size) const;
    void EmitImage(const vpx_image_t& image, uint64_t timestamp, bool alphaDecoded);
    const vpx_image_t* AlphaImageFor(const vpx_image_t& image, bool alphaDecoded);
    YuvFrame* ShowInPlace(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout);
    YuvFrame* CopyPicture(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout);
    const uint8_t* OpaqueRow();
    vpx_codec_iface_t* MainInterface() const;

    void ConvertThread();
    void ConvertPicture(const YuvFrame& picture);

    // Declared first, so that they outlast every queued picture that shows one of their buffers.
    PictureBufferPool m_colourBuffers;
    PictureBufferPool m_alphaBuffers;
    FramePool<YuvFrame> m_yuvPool{"VpxDecoder::m_yuvPool"};
    FramePool<VideoFrame> m_videoFramePool{"VpxDecoder::m_videoFramePool"};
    NoxMutex m_poolMutex{0, "VpxDecoder", "m_poolMutex"};
    FrameQueue<YuvFrame> m_yuvQueue;
    FrameQueue<IEncodedFrame>* m_encodedFrames;
    FrameQueue<VideoFrame> m_frameQueue;
    vpx_codec_ctx_t m_codec{};
    vpx_codec_ctx_t m_alphaCodec{};
    uint32_t m_codecKind;  // the metadata's codec, read once: all that the decoder needs of it
    TrackColour m_trackColour;  // the metadata's Colour element, for pictures that leave colour unknown
    // What the thread rule reads: the threads asked for (kThreadsFromPictureSize: the rule's
    // choice) and the metadata's picture size.
    uint32_t m_requestedThreads;
    uint32_t m_pictureWidth;
    uint32_t m_pictureHeight;
    DecoderThreadBudget::Share m_threadShare;  // held until the workers have ended
    uint32_t m_threads;                         // libvpx threads of the colour context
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
    // DecodeThread only: whether the first picture has decided alpha, and its decision.
    bool m_alphaDecided = false;
    bool m_alphaActive = false;
    // DecodeThread only: after a gap in the input, inter pictures are discarded until a key frame.
    bool m_awaitingKeyFrame = false;
    // DecodeThread only: whether a looped stream still yields pictures.
    LoopPassWatch m_loopPasses;
    // The alpha stream is decoded on AlphaThread while DecodeThread decodes the colour picture:
    // DecodeThread hands over one picture's data and waits for its outcome before the next.
    NoxThread m_alphaThread;
    DecoderThreadBudget::Share m_alphaThreadShare;  // DecodeThread only, until it has ended
    bool m_alphaThreadRunning = false;  // DecodeThread only
    Semaphore m_alphaWork;              // a picture to decode, or null data: end
    Semaphore m_alphaDone;
    std::atomic<const uint8_t*> m_alphaData{nullptr};
    std::atomic<uint32_t> m_alphaSize{0};
    std::atomic<bool> m_alphaDecodedOk{false};
    // DecodeThread only: whether each context decodes into its picture buffers (VP9) or into
    // its own, from which pictures are copied (VP8 offers no external buffers).
    bool m_colourExternal = false;
    bool m_alphaExternal = false;
    // One row of 255s as wide as the widest picture: the alpha plane, at stride 0, of a picture
    // in place whose alpha picture is missing. Allocated once and kept, as queued pictures
    // point into it.
    uint8_t* m_opaqueRow = nullptr;
};
