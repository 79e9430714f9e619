// VpxDecoder: VP8/VP9 decoding through libvpx (with an optional alpha stream in each block's
// additional data) for the shared video pipeline (VideoDecoderBase), which runs its decode and
// conversion threads. VP9 pictures stay in the picture buffers libvpx decoded them into
// (PictureBufferPool); VP8 pictures are copied into planar blocks, as its decoder takes no
// outside buffers.
//
// Threads: the libvpx contexts and the alpha decision belong to DecodeThread alone, except that
// AlphaThread decodes each alpha picture DecodeThread hands it while DecodeThread waits for the
// outcome.
#pragma once

#include <vpx/vpx_decoder.h>

#include <atomic>
#include <cstdint>

#include "DecoderThreadBudget.h"
#include "IEncodedFrame.h"
#include "Metadata.h"
#include "NoxThread.h"
#include "Semaphore.h"
#include "VideoDecoderBase.h"

class VpxDecoder final : public VideoDecoderBase {
public:
    // Made by CreateVideoDecoder (without a tap). Starts the pipeline's threads, unless the
    // codec is neither VP8 nor VP9 (CodecUnsupported) or a thread cannot start
    // (CodecThreadStartFailed). Pictures in a layout the conversion does not take (chroma
    // subsampled by more than two, a bit depth other than 8, 10 or 12) give up the track the same
    // way, with CodecUnsupported. `threads` as VideoDecoderBase takes it.
    VpxDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap = nullptr,
               uint32_t threads = kThreadsFromPictureSize);
    ~VpxDecoder() override;
    VpxDecoder(const VpxDecoder&) = delete;
    VpxDecoder& operator=(const VpxDecoder&) = delete;

private:
    enum class AlphaOutcome { None, Decoded, Failed };

    void OpenCodec() override;
    void CloseCodec() override;
    void DecodeBlock(const IEncodedFrame& block) override;

    bool InitialiseContext(vpx_codec_ctx_t& context, PictureBufferPool& buffers, uint32_t threads,
                           bool* external) const;
    void DecodePicture(const IEncodedFrame& block, uint32_t index);
    AlphaOutcome BeginAlpha(const IEncodedFrame& block, bool* onAlphaThread);
    AlphaOutcome AwaitAlpha();
    void AlphaThread();
    void EndAlphaThread();
    bool IsKeyFrame(const uint8_t* data, uint32_t size) const;
    void EmitImage(const vpx_image_t& image, uint64_t timestamp, bool alphaDecoded);
    const vpx_image_t* AlphaImageFor(const vpx_image_t& image, bool alphaDecoded);
    YuvFrame* ShowInPlace(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout);
    YuvFrame* CopyPicture(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout);
    vpx_codec_iface_t* MainInterface() const;

    vpx_codec_ctx_t m_codec{};
    vpx_codec_ctx_t m_alphaCodec{};
    // DecodeThread only: whether the first picture has decided alpha, and its decision.
    bool m_alphaDecided = false;
    bool m_alphaActive = false;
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
};
