#include "Dav1dDecoder.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "MediaLimits.h"
#include "NOXMemory.h"

namespace {

// Carried through dav1d in a block's data properties to the picture made from it (dav1d passes
// `offset` through untouched).
constexpr int64_t kBeforeSeekTarget = 1;

// An AV1 codec configuration record: marker bit and version 1, three bytes of profile, level and
// layout, then the sequence header OBUs.
constexpr uint32_t kConfigurationRecordBytes = 4;
constexpr uint8_t kConfigurationMarkerAndVersion = 0x81;

// Rounds of sending that brought neither room for the data nor a picture before the block is
// given up as damaged (dav1d always makes room by handing out a picture; this is a guard).
constexpr int kMostStalls = 16;

// dav1d's picture buffers: planes 64-byte aligned, a picture padded to multiples of 128 pixels
// each way, and DAV1D_PICTURE_ALIGNMENT bytes to spare at the end for SIMD over-reads.
constexpr uint32_t kPictureBlock = 128;

uint32_t RoundUp(uint32_t value, uint32_t multiple) {
    return static_cast<uint32_t>((uint64_t{value} + multiple - 1) / multiple * multiple);
}

// A stride that is a multiple of 1024 bytes maps rows of one superblock onto the same cache
// sets: such strides are padded by one alignment unit.
ptrdiff_t CacheFriendlyStride(ptrdiff_t stride) {
    return (stride & 1023) == 0 ? stride + DAV1D_PICTURE_ALIGNMENT : stride;
}

bool LayoutOf(const Dav1dPicture& picture, YuvLayout* layout) {
    const uint32_t depth = static_cast<uint32_t>(picture.p.bpc);
    switch (picture.p.layout) {
        case DAV1D_PIXEL_LAYOUT_I400:  // shown with neutral 4:2:0 chroma
        case DAV1D_PIXEL_LAYOUT_I420: *layout = YuvLayout{1, 1, depth}; break;
        case DAV1D_PIXEL_LAYOUT_I422: *layout = YuvLayout{1, 0, depth}; break;
        case DAV1D_PIXEL_LAYOUT_I444: *layout = YuvLayout{0, 0, depth}; break;
        default: return false;
    }
    return layout->IsSupported();
}

// The colour a picture is shown in: what its sequence header says, or where that leaves the
// matrix unspecified, what the track's Colour element says.
void ColourOf(const Dav1dSequenceHeader* sequence, const TrackColour& track, const YuvLayout& layout,
              YuvMatrix* matrix, YuvRange* range) {
    const Dav1dMatrixCoefficients coefficients = sequence != nullptr ? sequence->mtrx : DAV1D_MC_UNKNOWN;
    const bool fourFourFour = layout.chromaShiftX == 0 && layout.chromaShiftY == 0;
    switch (coefficients) {
        case DAV1D_MC_IDENTITY: *matrix = fourFourFour ? YuvMatrix::Rgb : YuvMatrix::Bt601; break;
        case DAV1D_MC_BT709: *matrix = YuvMatrix::Bt709; break;
        case DAV1D_MC_SMPTE240: *matrix = YuvMatrix::Smpte240; break;
        case DAV1D_MC_BT2020_NCL:
        case DAV1D_MC_BT2020_CL: *matrix = YuvMatrix::Bt2020; break;
        case DAV1D_MC_UNKNOWN: *matrix = VideoDecoderBase::MatrixOfTrack(track, layout); break;
        default: *matrix = YuvMatrix::Bt601; break;
    }
    const bool headerFull = sequence != nullptr && sequence->color_range != 0;
    const bool trackFull = coefficients == DAV1D_MC_UNKNOWN && track.range == 2;
    *range = headerFull || trackFull ? YuvRange::Full : YuvRange::Limited;
}

}  // namespace

Dav1dDecoder::Dav1dDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames,
                           PictureTap* tap, uint32_t threads)
    : VideoDecoderBase(Names{"Dav1dDecoder", "Dav1dDecoder::m_yuvPool", "Dav1dDecoder::m_videoFramePool",
                             "Dav1dDecoder::DecodeThread", "Dav1dDecoder::ConvertThread",
                             "Dav1dDecoder::PictureBuffer"},
                       PictureBufferPool::kAv1Capacity, metadata, encodedFrames, tap, threads) {
    if (CodecKind() != VideoCodecAV1) {
        RefuseCodec();
        return;
    }
    const CodecInitializationData& record = metadata->codecPrivate;
    if (record.data != nullptr && record.size > kConfigurationRecordBytes &&
        record.data[0] == kConfigurationMarkerAndVersion) {
        // Without the memory for them the track plays from the sequence headers in its blocks.
        const uint32_t bytes = record.size - kConfigurationRecordBytes;
        auto* obus = static_cast<uint8_t*>(
            NOXMallocWithTracking(bytes, "Dav1dDecoder::m_configurationObus", __FILE__, __LINE__));
        if (obus != nullptr) {
            std::memcpy(obus, record.data + kConfigurationRecordBytes, bytes);
            m_configurationObus.Adopt(obus, bytes);
        }
    }
    StartDecoding();
}

Dav1dDecoder::~Dav1dDecoder() { StopDecoding(); }

uint32_t Dav1dDecoder::FrameDelayFor(uint32_t threads) {
    uint32_t delay = 1;
    while (delay * delay < threads) ++delay;
    return delay;
}

// dav1d decodes into the colour picture buffers. No log lines: damaged data is counted, and
// dav1d's messages would go to the host's standard error. A context that cannot open shows as
// a decode error on every picture.
void Dav1dDecoder::OpenCodec() {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = static_cast<int>(GetThreadCount());
    settings.max_frame_delay = static_cast<int>(FrameDelayFor(GetThreadCount()));
    settings.all_layers = 0;  // the highest spatial layer of a scalable stream only
    settings.frame_size_limit = static_cast<unsigned>(MediaLimits::kMaxPictureBytes / 4);
    settings.allocator.cookie = &ColourBuffers();
    settings.allocator.alloc_picture_callback = &Dav1dDecoder::AllocatePicture;
    settings.allocator.release_picture_callback = &Dav1dDecoder::ReleasePicture;
    settings.logger.cookie = nullptr;
    settings.logger.callback = nullptr;
    if (dav1d_open(&m_context, &settings) < 0) m_context = nullptr;
}

// dav1d's threads end here and give back every picture buffer they hold.
void Dav1dDecoder::CloseCodec() {
    if (m_context != nullptr) dav1d_close(&m_context);
}

void Dav1dDecoder::DecodeBlock(const IEncodedFrame& block) {
    const uint32_t count = block.GetFrameCount();
    if (m_context == nullptr) {
        for (uint32_t index = 0; index < count; ++index) CountCorrupted();
        return;
    }
    SendConfiguration();
    for (uint32_t index = 0; index < count && !IsStopping() && !SeekPending(); ++index) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (block.GetFrameData(index, &data, &size))
            Send(data, size, block.GetTimestamp(), block.IsBeforeSeekTarget());
    }
}

void Dav1dDecoder::FlushCodec() {
    if (m_context == nullptr) return;
    dav1d_flush(m_context);
    m_configurationDue = true;
}

void Dav1dDecoder::DrainCodec() {
    if (m_context == nullptr) return;
    while (!IsStopping() && !SeekPending() && TakePicture()) {
    }
}

// The sequence header of the track's configuration record. Damaged, it is passed over: the
// blocks' own sequence headers follow.
void Dav1dDecoder::SendConfiguration() {
    if (!m_configurationDue) return;
    m_configurationDue = false;
    if (m_configurationObus.size == 0) return;
    Dav1dData input{};
    uint8_t* copy = dav1d_data_create(&input, m_configurationObus.size);
    if (copy == nullptr) return;
    std::memcpy(copy, m_configurationObus.data, m_configurationObus.size);
    dav1d_send_data(m_context, &input);
    dav1d_data_unref(&input);  // whatever dav1d did not take
}

// One temporal unit, copied into dav1d's own data buffer: dav1d's frame threads may read it
// after the block has gone. Each round of sending takes one picture out, as dav1d's frame
// threads work best (a second in a row would wait for the next picture in flight).
void Dav1dDecoder::Send(const uint8_t* data, uint32_t size, uint64_t timestamp, bool beforeSeekTarget) {
    Dav1dData input{};
    uint8_t* copy = data != nullptr && size != 0 ? dav1d_data_create(&input, size) : nullptr;
    if (copy == nullptr) {
        CountCorrupted();
        return;
    }
    std::memcpy(copy, data, size);
    input.m.timestamp = static_cast<int64_t>(timestamp);
    input.m.offset = beforeSeekTarget ? kBeforeSeekTarget : 0;
    int stalls = 0;
    while (input.sz > 0 && !IsStopping() && !SeekPending()) {
        const int sent = dav1d_send_data(m_context, &input);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
            CountCorrupted();  // the data is left to us: given up below
            break;
        }
        const bool tookPicture = TakePicture();
        if (sent == DAV1D_ERR(EAGAIN) && !tookPicture && ++stalls > kMostStalls) {
            CountCorrupted();
            break;
        }
    }
    dav1d_data_unref(&input);
}

// False when dav1d has no picture ready; a decode error counts as a picture lost.
bool Dav1dDecoder::TakePicture() {
    Dav1dPicture decoded{};
    const int result = dav1d_get_picture(m_context, &decoded);
    if (result == DAV1D_ERR(EAGAIN)) return false;
    if (result < 0) {
        CountCorrupted();
        return true;
    }
    HandlePicture(decoded);
    dav1d_picture_unref(&decoded);
    return true;
}

// Every picture is decoded (a late one may be a reference); only those to be shown go on.
void Dav1dDecoder::HandlePicture(const Dav1dPicture& decoded) {
    const bool keyFrame = decoded.frame_hdr != nullptr && decoded.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY;
    const auto isKeyFrame = [keyFrame] { return keyFrame; };
    if (AwaitsKeyFrame(isKeyFrame)) {
        CountCorrupted();  // lost to the damage before it
        return;
    }
    NoteBlockDecoded();
    if ((decoded.m.offset & kBeforeSeekTarget) != 0) {
        PassBeforeSeekTarget();
        return;
    }
    const auto timestamp = static_cast<uint64_t>(decoded.m.timestamp);
    if (IsLate(timestamp, isKeyFrame)) {
        CountSkipped();
        return;
    }
    EmitPicture(ShowInPlace(decoded), timestamp);
}

// The picture as dav1d left it in a picture buffer: no copy. The record holds the buffer until
// it is given back, so that dav1d cannot decode into it before the conversion has read it.
YuvFrame* Dav1dDecoder::ShowInPlace(const Dav1dPicture& decoded) {
    YuvLayout layout;
    if (decoded.p.w <= 0 || decoded.p.h <= 0 || !LayoutOf(decoded, &layout)) return nullptr;
    const auto width = static_cast<uint32_t>(decoded.p.w);
    const auto height = static_cast<uint32_t>(decoded.p.h);
    const bool monochrome = decoded.p.layout == DAV1D_PIXEL_LAYOUT_I400;
    if (!MediaLimitsAllow(width, height) || decoded.stride[0] <= 0 || (!monochrome && decoded.stride[1] <= 0))
        return nullptr;
    const uint8_t* neutral = nullptr;
    if (monochrome) {
        neutral = UniformRow(static_cast<uint16_t>(128u << (layout.bitDepth - 8)), layout.SampleBytes());
        if (neutral == nullptr) return nullptr;
    }
    YuvFrame* picture = AcquireYuvHeader();
    if (picture == nullptr) return nullptr;
    picture->colourBuffer = ColourBuffers().Hold(decoded.allocator_data);
    if (picture->colourBuffer == nullptr) {
        Release(picture);
        return nullptr;
    }
    picture->alphaBuffer = nullptr;
    picture->width = width;
    picture->height = height;
    picture->layout = layout;
    picture->y = static_cast<uint8_t*>(decoded.data[0]);
    picture->u = monochrome ? const_cast<uint8_t*>(neutral) : static_cast<uint8_t*>(decoded.data[1]);
    picture->v = monochrome ? const_cast<uint8_t*>(neutral) : static_cast<uint8_t*>(decoded.data[2]);
    picture->yStride = static_cast<uint32_t>(decoded.stride[0]);
    picture->uvStride = monochrome ? 0 : static_cast<uint32_t>(decoded.stride[1]);
    picture->a = nullptr;
    picture->aStride = 0;
    ColourOf(decoded.seq_hdr, TrackColourOfMetadata(), layout, &picture->matrix, &picture->range);
    return picture;
}

// Called on DecodeThread (the thread that calls dav1d_get_picture and dav1d_send_data). Sizes
// in 64 bits: the picture size is the file's word, checked against the caps first.
int Dav1dDecoder::AllocatePicture(Dav1dPicture* picture, void* pool) {
    const int width = picture->p.w;
    const int height = picture->p.h;
    if (width <= 0 || height <= 0 || !MediaLimitsAllow(static_cast<uint32_t>(width), static_cast<uint32_t>(height)))
        return DAV1D_ERR(ENOMEM);
    const bool wide = picture->p.bpc > 8;
    const bool chroma = picture->p.layout != DAV1D_PIXEL_LAYOUT_I400;
    const bool halfAcross = picture->p.layout != DAV1D_PIXEL_LAYOUT_I444;
    const bool halfDown = picture->p.layout == DAV1D_PIXEL_LAYOUT_I420;
    const uint32_t alignedWidth = RoundUp(static_cast<uint32_t>(width), kPictureBlock);
    const uint32_t alignedHeight = RoundUp(static_cast<uint32_t>(height), kPictureBlock);
    const ptrdiff_t lumaStride = CacheFriendlyStride(static_cast<ptrdiff_t>(alignedWidth) << (wide ? 1 : 0));
    const ptrdiff_t chromaStride =
        chroma ? CacheFriendlyStride((static_cast<ptrdiff_t>(alignedWidth) << (wide ? 1 : 0)) >> (halfAcross ? 1 : 0))
               : 0;
    const uint64_t lumaBytes = static_cast<uint64_t>(lumaStride) * alignedHeight;
    const uint64_t chromaBytes = static_cast<uint64_t>(chromaStride) * (alignedHeight >> (halfDown ? 1 : 0));
    const uint64_t bytes = lumaBytes + 2 * chromaBytes + DAV1D_PICTURE_ALIGNMENT;
    if (bytes > MediaLimits::kMaxPictureBytes) return DAV1D_ERR(ENOMEM);
    uint8_t* data = nullptr;
    void* buffer = static_cast<PictureBufferPool*>(pool)->Acquire(static_cast<size_t>(bytes),
                                                                   DAV1D_PICTURE_ALIGNMENT, &data);
    if (buffer == nullptr) return DAV1D_ERR(ENOMEM);
    picture->data[0] = data;
    picture->data[1] = chroma ? data + lumaBytes : nullptr;
    picture->data[2] = chroma ? data + lumaBytes + chromaBytes : nullptr;
    picture->stride[0] = lumaStride;
    picture->stride[1] = chromaStride;
    picture->allocator_data = buffer;
    return 0;
}

// Any of dav1d's threads.
void Dav1dDecoder::ReleasePicture(Dav1dPicture* picture, void* pool) {
    static_cast<PictureBufferPool*>(pool)->Drop(picture->allocator_data);
}
