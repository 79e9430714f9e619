#include "VpxDecoder.h"

#include <vpx/vp8dx.h>

#include <algorithm>
#include <cstring>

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

// The matrix that MatrixCoefficients names (ISO/IEC 23091-4); unspecified and the rest BT.601.
YuvMatrix MatrixOfTrack(const TrackColour& colour, const YuvLayout& layout) {
    switch (colour.matrixCoefficients) {
        case 0: return layout.chromaShiftX == 0 && layout.chromaShiftY == 0 ? YuvMatrix::Rgb : YuvMatrix::Bt601;
        case 1: return YuvMatrix::Bt709;
        case 7: return YuvMatrix::Smpte240;
        case 9: return YuvMatrix::Bt2020;
        default: return YuvMatrix::Bt601;
    }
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
        default: *matrix = MatrixOfTrack(track, layout); break;
    }
    const bool full = image.range == VPX_CR_FULL_RANGE || image.cs == VPX_CS_SRGB || (unknown && trackFull);
    *range = full ? YuvRange::Full : YuvRange::Limited;
}

// Pictures in place are not allocated by YuvFrame::Allocate, which checks the caps: the same
// check here, before a picture of that size goes on to be converted.
bool MediaLimitsAllow(const vpx_image_t& image) {
    return image.d_w <= MediaLimits::kMaxPictureDimension && image.d_h <= MediaLimits::kMaxPictureDimension &&
           uint64_t{image.d_w} * image.d_h * 4 <= MediaLimits::kMaxPictureBytes;
}

static_assert(PictureBufferPool::kQueuedPictures == VpxDecoder::kQueuedPictures, "picture buffers for every queued picture");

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
    if (metadata->codec != VideoCodecVP8 && metadata->codec != VideoCodecVP9) return nullptr;
    return NOX_NEW(VpxDecoder, "CreateVideoDecoder/VpxDecoder", metadata, packets);
}

uint32_t VpxDecoder::DecoderThreadsFor(uint32_t codec, uint32_t width, uint32_t height, uint32_t freeCores) {
    constexpr uint64_t kPixelsPerThread = 640 * 360;
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels < kPixelsPerThread) return 1;
    const uint64_t wanted = (pixels + kPixelsPerThread - 1) / kPixelsPerThread;
    uint64_t usable = freeCores;
    if (codec == VideoCodecVP8) usable = freeCores > kCoresKeptFromVp8 ? freeCores - kCoresKeptFromVp8 : 1;
    const uint64_t limit = std::max<uint64_t>(1, std::min<uint64_t>(kMaxDecoderThreads, usable));
    return static_cast<uint32_t>(std::min(wanted, limit));
}

VpxDecoder::VpxDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap,
                       uint32_t threads)
    : m_yuvQueue(CountLimit{kQueuedPictures}, static_cast<FrameOwner<YuvFrame>*>(this)),
      m_encodedFrames(encodedFrames),
      m_frameQueue(CountLimit{kQueuedPictures}, static_cast<FrameOwner<VideoFrame>*>(this)),
      m_codecKind(metadata->codec),
      m_trackColour(metadata->colour),
      m_requestedThreads(threads),
      m_pictureWidth(metadata->width),
      m_pictureHeight(metadata->height),
      m_threadShare(DecoderThreadBudget::Shared().Take([this](uint32_t freeCores) { return ThreadsFor(freeCores); })),
      m_threads(m_threadShare.Threads()),
      m_tap(tap) {
    m_inputGeneration.store(m_encodedFrames->GetFlushCount());
    if (m_codecKind != VideoCodecVP8 && m_codecKind != VideoCodecVP9) {
        m_error.store(CodecUnsupported);
        return;
    }
    if (!StartWorkers()) GiveUp(CodecThreadStartFailed);
}

VpxDecoder::~VpxDecoder() {
    // Closed rather than finished: a seek marker passing now must not reopen them.
    m_frameQueue.Close();
    m_yuvQueue.Close();
    m_stop.store(true);
    // DecodeThread may be waiting for a seek to reopen its ended input.
    m_encodedFrames->WakeConsumer();
    if (m_decodeThread.IsJoinable()) m_decodeThread.Join();
    if (m_convertThread.IsJoinable()) m_convertThread.Join();
    NOXFreeWithTracking(m_opaqueRow);
    // The queues, then the pool mutex, then the pools go with the members, in that order.
}

uint32_t VpxDecoder::ThreadsFor(uint32_t freeCores) const {
    if (m_requestedThreads != kThreadsFromPictureSize) return std::min(m_requestedThreads, kMaxDecoderThreads);
    return DecoderThreadsFor(m_codecKind, m_pictureWidth, m_pictureHeight, freeCores);
}

bool VpxDecoder::StartWorkers() {
    // Below the host's threads: when the cores are busy the tick goes first (libvpx's own
    // threads, started by DecodeThread, inherit its priority on Linux).
    return m_convertThread.Start(&VpxDecoder::ConvertThread, this, NoxThreadPriority::BelowNormal) &&
           m_decodeThread.Start(&VpxDecoder::DecodeThread, this, NoxThreadPriority::BelowNormal);
}

// A decoder that will never produce a picture (a worker could not start, or the pictures are
// in a layout it cannot show) says so and ends its workers. The input is closed as for a codec
// the factory refuses, so that the reader discards the track's packets instead of piling them
// up; the output is closed so that its consumer does not wait, and no seek reopens either.
void VpxDecoder::GiveUp(int error) {
    m_error.store(error);
    m_stop.store(true);
    m_encodedFrames->Close();
    m_yuvQueue.Close();
    m_frameQueue.Close();
}

VideoDecoderCounts VpxDecoder::GetCounts() {
    VideoDecoderCounts counts;
    counts.parsed = m_parsedCount.load();
    counts.skipped = m_skippedCount.load();
    counts.decoded = m_convertedCount.load() + counts.skipped;
    counts.corrupted = m_errorCount.load();
    return counts;
}

void VpxDecoder::Release(YuvFrame* frame) {
    if (frame->IsFlushMarker()) {
        NOXFreeWithTracking(frame);
        return;
    }
    // A picture in place gives its buffers back; its record keeps no planes.
    if (frame->colourBuffer != nullptr) {
        m_colourBuffers.Drop(frame->colourBuffer);
        if (frame->alphaBuffer != nullptr) m_alphaBuffers.Drop(frame->alphaBuffer);
        frame->colourBuffer = frame->alphaBuffer = nullptr;
        frame->y = frame->u = frame->v = frame->a = nullptr;
    }
    ScopedLock lock(m_poolMutex);
    m_yuvPool.Put(frame);
}

void VpxDecoder::Release(VideoFrame* frame) {
    ScopedLock lock(m_poolMutex);
    m_videoFramePool.Put(frame);
}

YuvFrame* VpxDecoder::AcquireYuvFrame(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha) {
    if (width == 0 || height == 0) return nullptr;  // width 0 would read as a flush marker
    YuvFrame* frame;
    {
        ScopedLock lock(m_poolMutex);
        frame = m_yuvPool.Take([&](const YuvFrame& pooled) {
            return pooled.y != nullptr && pooled.width == width && pooled.height == height &&
                   pooled.layout == layout && (pooled.a != nullptr) == withAlpha;
        });
    }
    // YuvFrame::Allocate checks the geometry against the picture caps in 64 bits.
    return frame != nullptr ? frame : YuvFrame::Allocate(width, height, layout, withAlpha);
}

YuvFrame* VpxDecoder::AcquireYuvHeader() {
    YuvFrame* frame;
    {
        ScopedLock lock(m_poolMutex);
        frame = m_yuvPool.Take([](const YuvFrame& pooled) { return pooled.y == nullptr; });
    }
    return frame != nullptr ? frame : YuvFrame::AllocateFlushMarker();  // a record without planes
}

VideoFrame* VpxDecoder::AcquireVideoFrame(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return nullptr;
    VideoFrame* frame;
    {
        ScopedLock lock(m_poolMutex);
        frame = m_videoFramePool.Take(
            [&](const VideoFrame& pooled) { return pooled.width == width && pooled.height == height; });
    }
    return frame != nullptr ? frame : VideoFrame::Allocate(width, height);
}

vpx_codec_iface_t* VpxDecoder::MainInterface() const {
    return m_codecKind == VideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

void VpxDecoder::DecodeThread() {
    tmTaskletZone zone(2, "VpxDecoder::DecodeThread");
    // A failed initialisation shows as a decode error on every picture.
    InitialiseContext(m_codec, m_colourBuffers, m_threads, &m_colourExternal);
    while (!m_stop.load()) {
        const uint64_t flushesBeforePop = m_encodedFrames->GetFlushCount();
        uint64_t inputFlushes = 0;  // as the block left the input: a seek's flush after it is newer
        FramePtr<IEncodedFrame> block = m_encodedFrames->Pop(inputFlushes);
        if (!block) {
            if (InputHasEnded()) IdleAtEndOfInput(*m_encodedFrames, flushesBeforePop, m_yuvQueue);
            continue;
        }
        // A block queued after a flush of the input starts the stretch after a seek, even when
        // the seek's marker went missing.
        if (block->IsMarker() || inputFlushes != m_inputGeneration.load()) HandleSeekMarker(inputFlushes);
        if (block->IsMarker()) continue;
        if (m_loopPasses.IsBarren(block->GetLoopOffset())) {
            RestUntilSeek(inputFlushes);
            continue;
        }
        m_parsedCount.fetch_add(1);
        DecodeBlock(*block);
    }
    EndAlphaThread();
    vpx_codec_destroy(&m_codec);
    if (m_alphaActive) vpx_codec_destroy(&m_alphaCodec);
}

// Pictures from before a seek must not survive it: both queues are emptied now, and the
// flush marker makes the conversion stage empty the output again once it has finished the
// picture it may be holding.
void VpxDecoder::HandleSeekMarker(uint64_t inputFlushes) {
    m_frameQueue.Flush();
    m_yuvQueue.Flush();
    m_inputGeneration.store(inputFlushes);
    YuvFrame* marker = YuvFrame::AllocateFlushMarker();
    if (marker != nullptr)
        m_yuvQueue.Push(marker);
    else
        m_errorCount.fetch_add(1);
    m_skipThreshold.store(0);
    m_loopPasses.Restart();
}

// Whether the input is finished and drained. Whatever seek came before the end has nothing more
// to bring: the flush count is taken as the current one, under the input's lock and only while
// the input is still finished and drained, so that a seek whose flush comes after the empty Pop
// is not taken for one already handled.
bool VpxDecoder::InputHasEnded() {
    ScopedLock lock(m_encodedFrames->GetMutex());
    if (!m_encodedFrames->IsFinished() || m_encodedFrames->GetCount() != 0) return false;
    // A seek that brought nothing but the end still empties both stages and reopens the output,
    // so that the conversion stage wakes and finishes it again.
    const uint64_t flushes = m_encodedFrames->GetFlushCount();
    if (flushes != m_inputGeneration.load()) HandleSeekMarker(flushes);
    return true;
}

// The parser empties the input at a seek before its marker can arrive, while pictures made
// from earlier blocks are still on their way through both stages; those are dropped on sight,
// so that no picture from before the seek reaches the output in the meantime.
// Pictures leave the output in the order they were made, so the stale ones are at its front.
// While the decode stage has not taken up the seek (its generation is still the old one), the
// output holds nothing of it: it is emptied whole, which also opens it again when the end before
// the seek had finished it. The decode stage takes the seek up before it makes a picture of it,
// and the conversion stage needs the output's lock, held here, to hand one over. The input's
// flush count is read under that lock (it is atomic: the input's lock is not taken): read before
// it, a flush the reader makes as it performs the seek could be taken up and its first pictures
// handed over in between, and they would be thrown away as stale.
void VpxDecoder::DiscardPicturesFromBeforeSeek() {
    ScopedLock lock(m_frameQueue.GetMutex());
    const uint64_t current = m_encodedFrames->GetFlushCount();
    if (m_inputGeneration.load() != current) {
        m_frameQueue.Flush();
        return;
    }
    for (VideoFrame* front = m_frameQueue.Peek(0); front != nullptr && front->inputGeneration != current;
         front = m_frameQueue.Peek(0))
        m_frameQueue.TakeFront();  // back into the pool
}

bool VpxDecoder::SeekPending() { return m_encodedFrames->GetFlushCount() != m_inputGeneration.load(); }

// A picture from before the input's latest flush, whether or not the decode stage has taken
// that seek up yet.
bool VpxDecoder::IsStale(const YuvFrame& picture) const {
    return picture.inputGeneration != m_encodedFrames->GetFlushCount();
}

// At the end of its input a stage finishes its output (again, after a seek emptied it), so that
// its consumer sees the end, then waits until a seek reopens the input, it is closed or the
// stage is told to stop. While a seek is under way the end belongs to the stretch before it and
// is not passed on: the seek's pictures are coming. The look at the flush count and the finish
// happen under the input's lock, as the parser's seek flushes it, so that no seek can start in
// between.
template <class T, class U>
void VpxDecoder::IdleAtEndOfInput(FrameQueue<T>& input, uint64_t seenFlushCount, FrameQueue<U>& output) {
    FinishUnlessSeeking(output);
    input.WaitWhileEnded(seenFlushCount, [this] { return !m_stop.load(); });
}

template <class U>
void VpxDecoder::FinishUnlessSeeking(FrameQueue<U>& output) {
    ScopedLock lock(m_encodedFrames->GetMutex());
    if (!SeekPending() && !output.IsFinished()) output.Finish();
}

// A looped stream that yields no picture (LoopPassWatch) ends its output as at the end of the
// input, and the decoder takes nothing more until a seek flushes the input: the reader then
// rests on the full packet queue instead of replaying for a decoder that fails on every pass.
void VpxDecoder::RestUntilSeek(uint64_t inputFlushes) {
    FinishUnlessSeeking(m_yuvQueue);
    m_encodedFrames->WaitForFlush(inputFlushes, [this] { return !m_stop.load(); });
}

// Threads on both streams as chosen; VP9 also decodes rows in parallel (not only tiles), which
// is what lets a picture with few tile columns use them. Row-based decoding gives the same
// pictures as a single thread. A VP9 context decodes into the decoder's picture buffers.
bool VpxDecoder::InitialiseContext(vpx_codec_ctx_t& context, PictureBufferPool& buffers, uint32_t threads,
                                   bool* external) const {
    vpx_codec_dec_cfg_t config{};
    config.threads = threads;
    if (vpx_codec_dec_init(&context, MainInterface(), &config, 0) != VPX_CODEC_OK) return false;
    if (m_codecKind == VideoCodecVP9 && threads > 1) vpx_codec_control(&context, VP9D_SET_ROW_MT, 1);
    *external = m_codecKind == VideoCodecVP9 && buffers.AttachTo(context);
    return true;
}

void VpxDecoder::DecodeBlock(const IEncodedFrame& block) {
    if (block.FollowsGap()) m_awaitingKeyFrame = true;
    uint32_t count = block.GetFrameCount();
    for (uint32_t index = 0; index < count && !m_stop.load() && !SeekPending(); ++index)
        DecodePicture(block, index);
}

void VpxDecoder::DecodePicture(const IEncodedFrame& block, uint32_t index) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!block.GetFrameData(index, &data, &size)) return;
    if (AwaitsKeyFrame(data, size)) {
        m_errorCount.fetch_add(1);  // lost to the damage before it
        return;
    }
    bool onAlphaThread = false;
    AlphaOutcome alpha = BeginAlpha(block, &onAlphaThread);
    const bool decoded = DecodeInto(m_codec, data, size);
    if (onAlphaThread) alpha = AwaitAlpha();
    // After a failed alpha picture the main one is still decoded, so that its references stay
    // intact, but it is not shown.
    if (!decoded || alpha == AlphaOutcome::Failed) {
        m_errorCount.fetch_add(1);
        return;
    }
    m_loopPasses.BlockDecoded();
    if (block.IsBeforeSeekTarget()) {
        m_skipThreshold.store(0);
        return;
    }
    uint64_t timestamp = block.GetTimestamp();
    if (IsLate(timestamp, data, size)) {
        m_skippedCount.fetch_add(1);
        return;
    }
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* image = nullptr;
    while (!m_stop.load() && (image = vpx_codec_get_frame(&m_codec, &iterator)) != nullptr)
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
            return std::min(m_threads, ThreadsFor(freeCores));
        });
        InitialiseContext(m_alphaCodec, m_alphaBuffers, m_alphaThreadShare.Threads(), &m_alphaExternal);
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

// After a gap the references of inter pictures may be missing: they would decode into garbage
// (or not at all) until the next key frame, which starts afresh.
bool VpxDecoder::AwaitsKeyFrame(const uint8_t* data, uint32_t size) {
    if (m_awaitingKeyFrame && IsKeyFrame(data, size)) m_awaitingKeyFrame = false;
    return m_awaitingKeyFrame;
}

// Late pictures are dropped before anything is copied. A key frame only slightly late is kept:
// it is the start of everything that follows. Whether the picture is a key frame is read from
// its own header: the VP9 decoder's stream information keeps the flag of the first picture.
bool VpxDecoder::IsLate(uint64_t timestamp, const uint8_t* data, uint32_t size) const {
    uint64_t threshold = m_skipThreshold.load();
    if (timestamp >= threshold) return false;
    if (threshold - timestamp > kKeyFrameLatenessNs) return true;
    return !IsKeyFrame(data, size);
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
        m_errorCount.fetch_add(1);
        GiveUp(CodecUnsupported);
        return;
    }
    const vpx_image_t* alpha = m_alphaActive ? AlphaImageFor(image, alphaDecoded) : nullptr;
    // In place when every plane is in a picture buffer; otherwise copied.
    const bool inPlace = m_colourExternal && (alpha == nullptr || m_alphaExternal);
    YuvFrame* picture = inPlace ? ShowInPlace(image, alpha, layout) : CopyPicture(image, alpha, layout);
    if (picture == nullptr) {
        m_errorCount.fetch_add(1);
        return;
    }
    ColourOf(image, m_codecKind, m_trackColour, layout, &picture->matrix, &picture->range);
    picture->timestamp = timestamp;
    picture->inputGeneration = m_inputGeneration.load();
    if (SeekPending()) {
        Release(picture);
        return;
    }
    m_yuvQueue.Push(picture);
    m_decodedCount.fetch_add(1);
}

// The picture as libvpx left it in the picture buffers: no copy. The record holds the colour
// buffer and the alpha buffer until it is given back, so that neither is decoded into again
// before the conversion has read it.
YuvFrame* VpxDecoder::ShowInPlace(const vpx_image_t& image, const vpx_image_t* alpha, const YuvLayout& layout) {
    if (!MediaLimitsAllow(image) || image.stride[VPX_PLANE_Y] <= 0 || image.stride[VPX_PLANE_U] <= 0 ||
        image.stride[VPX_PLANE_U] != image.stride[VPX_PLANE_V])
        return nullptr;
    const uint8_t* opaque = m_alphaActive && alpha == nullptr ? OpaqueRow() : nullptr;
    if (m_alphaActive && alpha == nullptr && opaque == nullptr) return nullptr;
    YuvFrame* picture = AcquireYuvHeader();
    if (picture == nullptr) return nullptr;
    // Without its holds a buffer could be decoded into while the picture waits: not shown. The
    // planes are set only once both are held, so that a record given back keeps none.
    picture->colourBuffer = m_colourBuffers.Hold(image);
    picture->alphaBuffer = alpha != nullptr ? m_alphaBuffers.Hold(*alpha) : nullptr;
    if (picture->colourBuffer == nullptr || (alpha != nullptr && picture->alphaBuffer == nullptr)) {
        if (picture->colourBuffer == nullptr && picture->alphaBuffer != nullptr) m_alphaBuffers.Drop(picture->alphaBuffer);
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

const uint8_t* VpxDecoder::OpaqueRow() {
    if (m_opaqueRow == nullptr) {
        m_opaqueRow = static_cast<uint8_t*>(
            NOXMallocWithTracking(MediaLimits::kMaxPictureDimension, "VpxDecoder::OpaqueRow", __FILE__, __LINE__));
        if (m_opaqueRow != nullptr) std::memset(m_opaqueRow, 255, MediaLimits::kMaxPictureDimension);
    }
    return m_opaqueRow;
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

void VpxDecoder::ConvertThread() {
    tmTaskletZone zone(2, "VpxDecoder::ConvertThread");
    while (!m_stop.load()) {
        const uint64_t flushesBeforePop = m_yuvQueue.GetFlushCount();
        FramePtr<YuvFrame> picture = m_yuvQueue.Pop();
        if (!picture) {
            IdleAtEndOfInput(m_yuvQueue, flushesBeforePop, m_frameQueue);
            continue;
        }
        if (picture->IsFlushMarker())
            m_frameQueue.Flush();
        else
            ConvertPicture(*picture);
        // The picture goes back to its pool (a marker is freed) when the entry ends here.
    }
}

void VpxDecoder::ConvertPicture(const YuvFrame& picture) {
    if (m_tap != nullptr) m_tap->OnPicture(picture);
    if (IsStale(picture)) return;
    // A late picture is dropped only when a newer one waits; the last one is always shown.
    if (picture.timestamp < m_skipThreshold.load() && m_yuvQueue.GetCount() != 0) {
        m_skippedCount.fetch_add(1);
        return;
    }
    VideoFrame* frame = AcquireVideoFrame(picture.width, picture.height);
    if (frame == nullptr) {
        m_errorCount.fetch_add(1);
        return;
    }
    frame->width = picture.width;
    frame->height = picture.height;
    frame->timestamp = picture.timestamp;
    frame->inputGeneration = picture.inputGeneration;
    frame->layout = picture.layout;
    frame->matrix = picture.matrix;
    frame->range = picture.range;
    m_converter.Convert(picture, *frame);
    // Asked under the output's lock as the picture goes in: a seek flushes the input before the
    // controller empties the output under that lock, so no picture it made stale gets in after.
    // (The decode stage may have taken the seek up meanwhile, so its generation alone says nothing.)
    m_frameQueue.PushIf(frame, [&] { return !IsStale(picture); });
    m_convertedCount.fetch_add(1);
    // A seek that began while this picture was converted or waited for room makes it, and all
    // the output holds before it, stale: only this stage fills the output.
    if (SeekPending()) m_frameQueue.Flush();
}
