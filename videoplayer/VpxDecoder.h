// VpxDecoder: VP8/VP9 decoding (with an optional alpha stream in each block's additional data)
// on DecodeThread into planar YuvFrames, and their conversion into BGRA VideoFrames on
// ConvertThread. Both kinds of picture are pooled here and come back through Release.
//
// Threads: the controller's thread calls GetFrameQueue, SetSkipThreshold and GetError and
// releases VideoFrames; the destructor runs on whichever thread destroys the controller; the
// libvpx contexts and the alpha decision belong to DecodeThread alone. Lock order: a queue's
// lock may be held while m_poolMutex is taken, never the reverse.
#pragma once

#include <vpx/vpx_decoder.h>

#include <atomic>
#include <cstdint>

#include "FrameOwner.h"
#include "FramePool.h"
#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "IVideoDecoder.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"

class VpxDecoder final : public IVideoDecoder, public FrameOwner<YuvFrame>, public FrameOwner<VideoFrame> {
public:
    static constexpr uint32_t kQueuedPictures = 5;
    // A late key frame is still shown when it is at most this far behind the threshold.
    static constexpr uint64_t kKeyFrameLatenessNs = 10000000;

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
    // Pictures in a layout the conversion does not take (high bit depth, 4:2:2, 4:4:0) give up
    // the track the same way, with CodecUnsupported.
    VpxDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap = nullptr);
    // The owner finishes the input queue first, so that DecodeThread cannot stay blocked on it.
    ~VpxDecoder() override;
    VpxDecoder(const VpxDecoder&) = delete;
    VpxDecoder& operator=(const VpxDecoder&) = delete;

    FrameQueue<VideoFrame>* GetFrameQueue() override { return &m_frameQueue; }
    void SetSkipThreshold(uint64_t mediaTime) override { m_skipThreshold.store(mediaTime); }
    int GetError() override { return m_error.load(); }
    VideoDecoderCounts GetCounts() override;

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
    YuvFrame* AcquireYuvFrame(uint32_t width, uint32_t height, uint32_t chromaShift, bool withAlpha);
    VideoFrame* AcquireVideoFrame(uint32_t width, uint32_t height);

private:
    enum class AlphaOutcome { None, Decoded, Failed };

    bool StartWorkers();
    void GiveUp(int error);

    void DecodeThread();
    void HandleSeekMarker(uint64_t inputFlushes);
    bool InputHasEnded();
    bool SeekPending();
    template <class T>
    void IdleAtEndOfInput(FrameQueue<T>& output);
    void DecodeBlock(const IEncodedFrame& block);
    void DecodePicture(const IEncodedFrame& block, uint32_t index);
    AlphaOutcome DecodeAlpha(const IEncodedFrame& block);
    bool AwaitsKeyFrame(const uint8_t* data, uint32_t size);
    bool IsLate(uint64_t timestamp, const uint8_t* data, uint32_t size) const;
    bool IsKeyFrame(const uint8_t* data, uint32_t size) const;
    void EmitImage(const vpx_image_t& image, uint64_t timestamp, bool alphaDecoded);
    const vpx_image_t* AlphaImageFor(const YuvFrame& picture, bool alphaDecoded);
    vpx_codec_iface_t* MainInterface() const;

    void ConvertThread();
    void ConvertPicture(const YuvFrame& picture);

    FramePool<YuvFrame> m_yuvPool{"VpxDecoder::m_yuvPool"};
    FramePool<VideoFrame> m_videoFramePool{"VpxDecoder::m_videoFramePool"};
    NoxMutex m_poolMutex{0, "VpxDecoder", "m_poolMutex"};
    FrameQueue<YuvFrame> m_yuvQueue;
    FrameQueue<IEncodedFrame>* m_encodedFrames;
    FrameQueue<VideoFrame> m_frameQueue;
    vpx_codec_ctx_t m_codec{};
    vpx_codec_ctx_t m_alphaCodec{};
    uint32_t m_codecKind;  // the metadata's codec, read once: all that the decoder needs of it
    PictureTap* m_tap;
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
};
