#include "VpxDecoder.h"

#include <vpx/vp8dx.h>

#include <algorithm>
#include <cstring>

#include "Dav1dDecoder.h"
#include "MediaLimits.h"
#include "NOXMemory.h"
#include "VireDiagnostics.h"
#include "VireTime.h"

namespace {

// The layout of an image that a YuvFrame can describe: 4:2:0, 4:2:2, 4:4:0 or 4:4:4 in 8 bits
// (one byte a sample) or in 10 or 12 (libvpx's 16-bit samples), with a picture at least one
// pixel each way. Anything else is false.
bool DescribableLayout(const vpx_image_t& image, YuvLayout* layout) {
    if (image.d_w == 0 || image.d_h == 0) return false;
    const bool wide = (image.fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0;
    const unsigned base = static_cast<unsigned>(image.fmt) & ~static_cast<unsigned>(VPX_IMG_FMT_HIGHBITDEPTH);
    if (base != VPX_IMG_FMT_I420 && base != VPX_IMG_FMT_YV12 && base != VPX_IMG_FMT_I422 &&
        base != VPX_IMG_FMT_I440 && base != VPX_IMG_FMT_I444)
        return false;
    if (wide != (image.bit_depth > 8)) return false;
    const YuvLayout made{image.x_chroma_shift, image.y_chroma_shift, image.bit_depth};
    if (!made.IsSupported()) return false;
    *layout = made;
    return true;
}

// The colour a picture is shown in: VP8's is BT.601; VP9's is what its bitstream says, or where
// that says "unknown", what the track's Colour element says. Neither: BT.601 limited range.
void ColourOf(const vpx_image_t& image, uint32_t codec, const TrackColour& track, const YuvLayout& layout,
              YuvMatrix* matrix, YuvRange* range) {
    const bool trackFull = track.range == 2;
    if (codec == VideoCodecVP8) {
        *matrix = YuvMatrix::Bt601;
        *range = trackFull ? YuvRange::Full : YuvRange::Limited;
        return;
    }
    const bool unknown = image.cs == VPX_CS_UNKNOWN || image.cs == VPX_CS_RESERVED;
    switch (image.cs) {
        case VPX_CS_BT_709: *matrix = YuvMatrix::Bt709; break;
        case VPX_CS_SMPTE_240: *matrix = YuvMatrix::Smpte240; break;
        case VPX_CS_BT_2020: *matrix = YuvMatrix::Bt2020; break;
        case VPX_CS_SRGB: *matrix = YuvMatrix::Rgb; break;
        case VPX_CS_BT_601:
        case VPX_CS_SMPTE_170: *matrix = YuvMatrix::Bt601; break;
        default: *matrix = VideoDecoderBase::MatrixOfTrack(track, layout); break;
    }
    const bool full = image.range == VPX_CR_FULL_RANGE || image.cs == VPX_CS_SRGB || (unknown && trackFull);
    *range = full ? YuvRange::Full : YuvRange::Limited;
}

// `rowBytes` bytes of each of `rows` rows into packed rows.
void CopyPlane(const uint8_t* source, int sourceStride, uint8_t* target, uint32_t rowBytes, uint32_t rows) {
    if (sourceStride == static_cast<int>(rowBytes)) {
        std::memcpy(target, source, size_t{rowBytes} * rows);
        return;
    }
    for (uint32_t row = 0; row < rows; ++row) {
        std::memcpy(target, source, rowBytes);
        source += sourceStride;
        target += rowBytes;
    }
}

// Empty data is refused here: to libvpx a null buffer means "flush", not a picture.
bool DecodeInto(vpx_codec_ctx_t& context, const uint8_t* data, uint32_t size) {
    return data != nullptr && size != 0 && vpx_codec_decode(&context, data, size, nullptr, 0) == VPX_CODEC_OK;
}

}  // namespace

IVideoDecoder* CreateVideoDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    if (metadata == nullptr || packets == nullptr) return nullptr;
    if (metadata->codec == VideoCodecAV1)
        return NOX_NEW(Dav1dDecoder, "CreateVideoDecoder/Dav1dDecoder", metadata, packets);
    if (metadata->codec != VideoCodecVP8 && metadata->codec != VideoCodecVP9) return nullptr;
    return NOX_NEW(VpxDecoder, "CreateVideoDecoder/VpxDecoder", metadata, packets);
}

VpxDecoder::VpxDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap,
                       uint32_t threads)
    : VideoDecoderBase(Names{"VpxDecoder", "VpxDecoder::m_yuvPool", "VpxDecoder::m_videoFramePool",
                             "VpxDecoder::DecodeThread", "VpxDecoder::ConvertThread", "VpxDecoder::PictureBuffer"},
                       PictureBufferPool::kCapacity, metadata, encodedFrames, tap, threads) {
    if (CodecKind() != VideoCodecVP8 && CodecKind() != VideoCodecVP9) {
        RefuseCodec();
        return;
    }
    StartDecoding();
}

VpxDecoder::~VpxDecoder() { StopDecoding(); }

vpx_codec_iface_t* VpxDecoder::MainInterface() const {
    return CodecKind() == VideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

// A failed initialisation shows as a decode error on every picture.
void VpxDecoder::OpenCodec() { InitialiseContext(m_codec, ColourBuffers(), GetThreadCount(), &m_colourExternal); }

void VpxDecoder::CloseCodec() {
    EndAlphaThread();
    vpx_codec_destroy(&m_codec);
    if (m_alphaActive) vpx_codec_destroy(&m_alphaCodec);
}

// Threads on both streams as chosen; VP9 also decodes rows in parallel (not only tiles), which
// is what lets a picture with few tile columns use them. Row-based decoding gives the same
// pictures as a single thread. A VP9 context decodes into the decoder's picture buffers.
bool VpxDecoder::InitialiseContext(vpx_codec_ctx_t& context, PictureBufferPool& buffers, uint32_t threads,
                                   bool* external) const {
    vpx_codec_dec_cfg_t config{};
    config.threads = threads;
    if (vpx_codec_dec_init(&context, MainInterface(), &config, 0) != VPX_CODEC_OK) return false;
    if (CodecKind() == VideoCodecVP9 && threads > 1) vpx_codec_control(&context, VP9D_SET_ROW_MT, 1);
    *external = CodecKind() == VideoCodecVP9 && buffers.AttachTo(context);
    return true;
}

void VpxDecoder::DecodeBlock(const IEncodedFrame& block) {
    uint32_t count = block.GetFrameCount();
    for (uint32_t index = 0; index < count && !IsStopping() && !SeekPending(); ++index)
        DecodePicture(block, index);
}

void VpxDecoder::DecodePicture(const IEncodedFrame& block, uint32_t index) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!block.GetFrameData(index, &data, &size)) return;
    if (AwaitsKeyFrame([&] { return IsKeyFrame(data, size); })) {
        CountCorrupted();  // lost to the damage before it
        return;
    }
    bool onAlphaThread = false;
    AlphaOutcome alpha = BeginAlpha(block, &onAlphaThread);
    const bool decoded = DecodeInto(m_codec, data, size);
    if (onAlphaThread) alpha = AwaitAlpha();
    // After a failed alpha picture the main one is still decoded, so that its references stay
    // intact, but it is not shown.
    if (!decoded || alpha == AlphaOutcome::Failed) {
        CountCorrupted();
        return;
    }
    NoteBlockDecoded();
    if (block.IsBeforeSeekTarget()) {
        PassBeforeSeekTarget();
        return;
    }
    // Late pictures are dropped before anything is copied. Whether the picture is a key frame is
    // read from its own header: the VP9 decoder's stream information keeps the flag of the first
    // picture.
    uint64_t timestamp = block.GetTimestamp();
    if (IsLate(timestamp, [&] { return IsKeyFrame(data, size); })) {
        CountSkipped();
        return;
    }
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* image = nullptr;
    while (!IsStopping() && (image = vpx_codec_get_frame(&m_codec, &iterator)) != nullptr)
        EmitImage(*image, timestamp, alpha == AlphaOutcome::Decoded);
}

// The first picture decides: with additional data it starts the alpha decoder, which then
// takes the additional data of every picture; without, additional data is ignored for good.
// The alpha stream is coded like the main one (a VP9 track carries VP9 alpha pictures). The
// picture goes to AlphaThread (onAlphaThread: its outcome comes from AwaitAlpha); without that
// thread it is decoded here.
VpxDecoder::AlphaOutcome VpxDecoder::BeginAlpha(const IEncodedFrame& block, bool* onAlphaThread) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool present = block.GetAdditionalData(&data, &size);
    if (present && !m_alphaDecided) {
        // The alpha stream decodes beside the colour one: its threads are a share of their own,
        // taken by the same rule from what is free now, at most as many as the colour stream's.
        m_alphaThreadShare = DecoderThreadBudget::Shared().Take([this](uint32_t freeCores) {
            return std::min(GetThreadCount(), ThreadsFor(freeCores));
        });
        InitialiseContext(m_alphaCodec, AlphaBuffers(), m_alphaThreadShare.Threads(), &m_alphaExternal);
        m_alphaActive = true;
        m_alphaThreadRunning = m_alphaThread.Start(&VpxDecoder::AlphaThread, this, NoxThreadPriority::BelowNormal);
    }
    m_alphaDecided = true;
    if (!present || !m_alphaActive) return AlphaOutcome::None;
    if (data == nullptr || size == 0) return AlphaOutcome::Failed;  // null data would end the thread
    if (!m_alphaThreadRunning)
        return DecodeInto(m_alphaCodec, data, size) ? AlphaOutcome::Decoded : AlphaOutcome::Failed;
    m_alphaSize.store(size);
    m_alphaData.store(data);
    m_alphaWork.Signal();
    *onAlphaThread = true;
    return AlphaOutcome::None;
}

VpxDecoder::AlphaOutcome VpxDecoder::AwaitAlpha() {
    m_alphaDone.Wait();
    return m_alphaDecodedOk.load() ? AlphaOutcome::Decoded : AlphaOutcome::Failed;
}

// One picture at a time: DecodeThread gives the next only after it has the outcome of this one,
// so neither semaphore ever has more than one signal to hold.
void VpxDecoder::AlphaThread() {
    tmTaskletZone zone(2, "VpxDecoder::AlphaThread");
    for (;;) {
        m_alphaWork.Wait();
        const uint8_t* data = m_alphaData.exchange(nullptr);
        if (data == nullptr) return;
        m_alphaDecodedOk.store(DecodeInto(m_alphaCodec, data, m_alphaSize.load()));
        m_alphaDone.Signal();
    }
}

void VpxDecoder::EndAlphaThread() {
    if (!m_alphaThreadRunning) return;
    m_alphaData.store(nullptr);
    m_alphaWork.Signal();
    m_alphaThread.Join();
    m_alphaThreadRunning = false;
}

bool VpxDecoder::IsKeyFrame(const uint8_t* data, uint32_t size) const {
    vpx_codec_stream_info_t info{};
    info.sz = sizeof(info);
    vpx_codec_peek_stream_info(MainInterface(), data, size, &info);
    return info.is_kf != 0;
}

void VpxDecoder::EmitImage(const vpx_image_t& image, uint64_t timestamp, bool alphaDecoded) {
    YuvLayout layout;
    if (!DescribableLayout(image, &layout)) {
        CountCorrupted();
        GiveUp(CodecUnsupported);
        return;
    }
    const vpx_image_t* alpha = m_alphaActive ? AlphaImageFor(image, alphaDecoded) : nullptr;
    // In place when every plane is in a picture buffer; otherwise copied.
    const bool inPlace = m_colourExternal && (alpha == nullptr || m_alphaExternal);
    YuvFrame* picture = inPlace ? ShowInPlace(image, alpha, layout) : CopyPicture(image, alpha, layout);
    if (picture != nullptr)
        ColourOf(image, CodecKind(), TrackColourOfMetadata(), layout, &picture->matrix, &picture->range);
    EmitPicture(picture, timestamp);
}

// The picture as libvpx left it in the picture buffers: no copy. The record holds the colour
// buffer and the alpha buffer until it is given back, so that neither is decoded into again
// before the conversion has read it.
YuvFrame* VpxDecoder::ShowInPlace(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout) {
    if (!MediaLimitsAllow(image.d_w, image.d_h) || image.stride[VPX_PLANE_Y] <= 0 || image.stride[VPX_PLANE_U] <= 0 ||
        image.stride[VPX_PLANE_U] != image.stride[VPX_PLANE_V])
        return nullptr;
    const uint8_t* opaque = m_alphaActive && alpha == nullptr ? UniformRow(255, 1) : nullptr;
    if (m_alphaActive && alpha == nullptr && opaque == nullptr) return nullptr;
    YuvFrame* picture = AcquireYuvHeader();
    if (picture == nullptr) return nullptr;
    // Without its holds a buffer could be decoded into while the picture waits: not shown. The
    // planes are set only once both are held, so that a record given back keeps none.
    picture->colourBuffer = ColourBuffers().Hold(image);
    picture->alphaBuffer = alpha != nullptr ? AlphaBuffers().Hold(*alpha) : nullptr;
    if (picture->colourBuffer == nullptr || (alpha != nullptr && picture->alphaBuffer == nullptr)) {
        if (picture->colourBuffer == nullptr && picture->alphaBuffer != nullptr)
            AlphaBuffers().Drop(picture->alphaBuffer);
        picture->alphaBuffer = nullptr;
        Release(picture);
        return nullptr;
    }
    picture->width = image.d_w;
    picture->height = image.d_h;
    picture->layout = layout;
    picture->y = image.planes[VPX_PLANE_Y];
    picture->u = image.planes[VPX_PLANE_U];
    picture->v = image.planes[VPX_PLANE_V];
    picture->yStride = static_cast<uint32_t>(image.stride[VPX_PLANE_Y]);
    picture->uvStride = static_cast<uint32_t>(image.stride[VPX_PLANE_U]);
    picture->a = alpha != nullptr ? alpha->planes[VPX_PLANE_Y] : const_cast<uint8_t*>(opaque);
    picture->aStride = alpha != nullptr ? static_cast<uint32_t>(alpha->stride[VPX_PLANE_Y]) : 0;
    return picture;
}

// The picture copied out of the context's own buffers, which the next decode overwrites.
YuvFrame* VpxDecoder::CopyPicture(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout) {
    YuvFrame* picture = AcquireYuvFrame(image.d_w, image.d_h, layout, m_alphaActive);
    if (picture == nullptr) return nullptr;
    const uint32_t chromaRows = picture->ChromaHeight();
    CopyPlane(image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y], picture->y, picture->yStride, picture->height);
    CopyPlane(image.planes[VPX_PLANE_U], image.stride[VPX_PLANE_U], picture->u, picture->uvStride, chromaRows);
    CopyPlane(image.planes[VPX_PLANE_V], image.stride[VPX_PLANE_V], picture->v, picture->uvStride, chromaRows);
    if (picture->a != nullptr) {
        if (alpha != nullptr)
            CopyPlane(alpha->planes[VPX_PLANE_Y], alpha->stride[VPX_PLANE_Y], picture->a, picture->width,
                      picture->height);
        else
            std::memset(picture->a, 255, size_t{picture->width} * picture->height);  // opaque
    }
    return picture;
}

// The alpha image that belongs to this picture, or null when there is none of its size.
const vpx_image_t* VpxDecoder::AlphaImageFor(const vpx_image_t& image, bool alphaDecoded) {
    if (!alphaDecoded) return nullptr;
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* alpha = vpx_codec_get_frame(&m_alphaCodec, &iterator);
    if (alpha == nullptr || alpha->d_w != image.d_w || alpha->d_h != image.d_h ||
        (alpha->fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0 || alpha->stride[VPX_PLANE_Y] <= 0)
        return nullptr;
    return alpha;
}
