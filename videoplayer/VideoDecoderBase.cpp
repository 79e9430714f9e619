#include "VideoDecoderBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MediaLimits.h"
#include "NOXMemory.h"
#include "VireDiagnostics.h"

static_assert(PictureBufferPool::kQueuedPictures == VideoDecoderBase::kQueuedPictures,
              "picture buffers for every queued picture");

uint32_t VideoDecoderBase::DecoderThreadsFor(uint32_t codec, uint32_t width, uint32_t height, uint64_t pictureInterval,
                                             uint32_t freeCores) {
    // In floating point: a damaged file's size and rate multiply beyond 64 bits.
    const double picturesPerSecond =
        pictureInterval != 0 ? 1e9 / static_cast<double>(pictureInterval) : kAssumedPicturesPerSecond;
    const double pixelRate = static_cast<double>(width) * height * picturesPerSecond;
    uint64_t usable = freeCores;
    if (codec == VideoCodecVP8) usable = freeCores > kCoresKeptFromVp8 ? freeCores - kCoresKeptFromVp8 : 1;
    const uint64_t limit = std::max<uint64_t>(1, std::min<uint64_t>(kMaxDecoderThreads, usable));
    // Rounded up, but a rate within 1 % of a whole number of threads' worth is that many: a
    // DefaultDuration is stored in whole nanoseconds (33,333,333 for 30 a second).
    const double wanted = std::ceil(pixelRate / static_cast<double>(kPixelRatePerThread) - 0.01);
    return wanted >= static_cast<double>(limit) ? static_cast<uint32_t>(limit)
                                                : std::max<uint32_t>(1, static_cast<uint32_t>(wanted));
}

VideoDecoderBase::VideoDecoderBase(const Names& names, uint32_t pictureBuffers, const VideoMetadata* metadata,
                                   FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap, uint32_t threads)
    : m_names(names),
      m_colourBuffers(names.pictureBufferTag, pictureBuffers),
      m_alphaBuffers(names.pictureBufferTag, pictureBuffers),
      m_yuvPool(names.yuvPoolTag),
      m_videoFramePool(names.videoFramePoolTag),
      m_poolMutex(0, names.owner, "m_poolMutex"),
      m_yuvQueue(CountLimit{kQueuedPictures}, static_cast<FrameOwner<YuvFrame>*>(this)),
      m_encodedFrames(encodedFrames),
      m_frameQueue(CountLimit{kQueuedPictures}, static_cast<FrameOwner<VideoFrame>*>(this)),
      m_codecKind(metadata->codec),
      m_trackColour(metadata->colour),
      m_requestedThreads(threads),
      m_pictureWidth(metadata->width),
      m_pictureHeight(metadata->height),
      m_pictureInterval(metadata->pictureInterval),
      m_threadShare(DecoderThreadBudget::Shared().Take([this](uint32_t freeCores) { return ThreadsFor(freeCores); })),
      m_threads(m_threadShare.Threads()),
      m_tap(tap) {
    m_inputGeneration.store(m_encodedFrames->GetFlushCount());
}

VideoDecoderBase::~VideoDecoderBase() {
    StopDecoding();
    for (UniformRowSlot& slot : m_uniformRows) NOXFreeWithTracking(slot.row);
    // The queues, then the pool mutex, then the pools go with the members, in that order.
}

// The threads are made by noxcore's starter thread: the controller's tick does not wait for the
// system to map their stacks.
void VideoDecoderBase::StartDecoding() {
    // Below the host's threads: when the cores are busy the tick goes first (the codec's own
    // threads, started by DecodeThread, inherit its priority on Linux).
    constexpr NoxThreadPriority priority = NoxThreadPriority::BelowNormal;
    if (!m_convertThread.StartDeferred(&VideoDecoderBase::ConvertThread, this, &VideoDecoderBase::ThreadRefused,
                                       priority) ||
        !m_decodeThread.StartDeferred(&VideoDecoderBase::DecodeThread, this, &VideoDecoderBase::ThreadRefused,
                                      priority))
        ThreadRefused();
}

// On the starter thread when the system refuses a thread (GiveUp takes no lock of the caller's).
void VideoDecoderBase::ThreadRefused() { GiveUp(CodecThreadStartFailed); }

void VideoDecoderBase::StopDecoding() {
    // The stop comes first: a stage resting on its ended input goes on resting when only the
    // close wakes it. Closed rather than finished: a seek marker passing now must not reopen them.
    m_stop.store(true);
    m_frameQueue.Close();
    m_yuvQueue.Close();
    // DecodeThread may be waiting for a seek to reopen its ended input.
    m_encodedFrames->WakeConsumer();
    if (m_decodeThread.IsJoinable()) m_decodeThread.Join();
    if (m_convertThread.IsJoinable()) m_convertThread.Join();
}

uint32_t VideoDecoderBase::ThreadsFor(uint32_t freeCores) const {
    if (m_requestedThreads != kThreadsFromPictureSize) return std::min(m_requestedThreads, kMaxDecoderThreads);
    return DecoderThreadsFor(m_codecKind, m_pictureWidth, m_pictureHeight, m_pictureInterval, freeCores);
}

// The input is closed as for a codec the factory refuses, so that the reader discards the
// track's packets instead of piling them up; the output is closed so that its consumer does not
// wait, and no seek reopens either.
void VideoDecoderBase::GiveUp(int error) {
    m_error.store(error);
    m_stop.store(true);
    m_encodedFrames->Close();
    m_yuvQueue.Close();
    m_frameQueue.Close();
}

VideoDecoderCounts VideoDecoderBase::GetCounts() {
    VideoDecoderCounts counts;
    counts.parsed = m_parsedCount.load();
    counts.skipped = m_skippedCount.load();
    counts.decoded = m_convertedCount.load() + counts.skipped;
    counts.corrupted = m_errorCount.load();
    return counts;
}

void VideoDecoderBase::Release(YuvFrame* frame) {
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

void VideoDecoderBase::Release(VideoFrame* frame) {
    ScopedLock lock(m_poolMutex);
    m_videoFramePool.Put(frame);
}

YuvFrame* VideoDecoderBase::AcquireYuvFrame(uint32_t width, uint32_t height, const YuvLayout& layout,
                                            bool withAlpha) {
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

YuvFrame* VideoDecoderBase::AcquireYuvHeader() {
    YuvFrame* frame;
    {
        ScopedLock lock(m_poolMutex);
        frame = m_yuvPool.Take([](const YuvFrame& pooled) { return pooled.y == nullptr; });
    }
    return frame != nullptr ? frame : YuvFrame::AllocateFlushMarker();  // a record without planes
}

VideoFrame* VideoDecoderBase::AcquireVideoFrame(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return nullptr;
    VideoFrame* frame;
    {
        ScopedLock lock(m_poolMutex);
        frame = m_videoFramePool.Take(
            [&](const VideoFrame& pooled) { return pooled.width == width && pooled.height == height; });
    }
    return frame != nullptr ? frame : VideoFrame::Allocate(width, height);
}

void VideoDecoderBase::EmitPicture(YuvFrame* picture, uint64_t timestamp) {
    if (picture == nullptr) {
        CountCorrupted();
        return;
    }
    picture->timestamp = timestamp;
    picture->inputGeneration = m_inputGeneration.load();
    if (SeekPending()) {
        Release(picture);
        return;
    }
    m_yuvQueue.Push(picture);
    m_decodedCount.fetch_add(1);
}

const uint8_t* VideoDecoderBase::UniformRow(uint16_t value, uint32_t sampleBytes) {
    UniformRowSlot* free = nullptr;
    for (UniformRowSlot& slot : m_uniformRows) {
        if (slot.row != nullptr && slot.value == value && slot.sampleBytes == sampleBytes) return slot.row;
        if (slot.row == nullptr && free == nullptr) free = &slot;
    }
    if (free == nullptr) return nullptr;
    const size_t bytes = size_t{MediaLimits::kMaxPictureDimension} * sampleBytes;
    auto* row = static_cast<uint8_t*>(NOXMallocWithTracking(bytes, "VideoDecoderBase::UniformRow", __FILE__, __LINE__));
    if (row == nullptr) return nullptr;
    if (sampleBytes == 1) {
        std::memset(row, value, bytes);
    } else {
        for (size_t sample = 0; sample < MediaLimits::kMaxPictureDimension; ++sample) {
            row[2 * sample] = static_cast<uint8_t>(value & 0xff);  // little-endian 16-bit words
            row[2 * sample + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
    *free = UniformRowSlot{value, sampleBytes, row};
    return row;
}

bool VideoDecoderBase::MediaLimitsAllow(uint32_t width, uint32_t height) {
    return width <= MediaLimits::kMaxPictureDimension && height <= MediaLimits::kMaxPictureDimension &&
           uint64_t{width} * height * 4 <= MediaLimits::kMaxPictureBytes;
}

YuvMatrix VideoDecoderBase::MatrixOfTrack(const TrackColour& colour, const YuvLayout& layout) {
    switch (colour.matrixCoefficients) {
        case 0: return layout.chromaShiftX == 0 && layout.chromaShiftY == 0 ? YuvMatrix::Rgb : YuvMatrix::Bt601;
        case 1: return YuvMatrix::Bt709;
        case 7: return YuvMatrix::Smpte240;
        case 9: return YuvMatrix::Bt2020;
        default: return YuvMatrix::Bt601;
    }
}

void VideoDecoderBase::DecodeThread() {
    tmTaskletZone zone(2, m_names.decodeZone);
    OpenCodec();
    while (!m_stop.load()) {
        const uint64_t flushesBeforePop = m_encodedFrames->GetFlushCount();
        uint64_t inputFlushes = 0;  // as the block left the input: a seek's flush after it is newer
        FramePtr<IEncodedFrame> block = m_encodedFrames->Pop(inputFlushes);
        if (!block) {
            if (InputHasEnded()) {
                DrainCodec();
                IdleAtEndOfInput(*m_encodedFrames, flushesBeforePop, m_yuvQueue);
            }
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
        // After a gap the references of inter pictures may be missing: they would decode into
        // garbage (or not at all) until the next key frame, which starts afresh.
        if (block->FollowsGap()) m_awaitingKeyFrame = true;
        DecodeBlock(*block);
    }
    CloseCodec();
}

// Pictures from before a seek must not survive it: the codec drops what it holds, both queues
// are emptied now, and the flush marker makes the conversion stage empty the output again once
// it has finished the picture it may be holding.
void VideoDecoderBase::HandleSeekMarker(uint64_t inputFlushes) {
    FlushCodec();
    m_frameQueue.Flush();
    m_yuvQueue.Flush();
    m_inputGeneration.store(inputFlushes);
    YuvFrame* marker = YuvFrame::AllocateFlushMarker();
    if (marker != nullptr)
        m_yuvQueue.Push(marker);
    else
        CountCorrupted();
    m_skipThreshold.store(0);
    m_loopPasses.Restart();
}

// Whether the input is finished and drained. Whatever seek came before the end has nothing more
// to bring: the flush count is taken as the current one, under the input's lock and only while
// the input is still finished and drained, so that a seek whose flush comes after the empty Pop
// is not taken for one already handled.
bool VideoDecoderBase::InputHasEnded() {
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
void VideoDecoderBase::DiscardPicturesFromBeforeSeek() {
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

bool VideoDecoderBase::SeekPending() { return m_encodedFrames->GetFlushCount() != m_inputGeneration.load(); }

// A picture from before the input's latest flush, whether or not the decode stage has taken
// that seek up yet.
bool VideoDecoderBase::IsStale(const YuvFrame& picture) const {
    return picture.inputGeneration != m_encodedFrames->GetFlushCount();
}

// At the end of its input a stage finishes its output (again, after a seek emptied it), so that
// its consumer sees the end, then waits until a seek reopens the input, it is closed or the
// stage is told to stop. While a seek is under way the end belongs to the stretch before it and
// is not passed on: the seek's pictures are coming. The look at the flush count and the finish
// happen under the input's lock, as the parser's seek flushes it, so that no seek can start in
// between.
template <class T, class U>
void VideoDecoderBase::IdleAtEndOfInput(FrameQueue<T>& input, uint64_t seenFlushCount, FrameQueue<U>& output) {
    FinishUnlessSeeking(output);
    input.WaitWhileEnded(seenFlushCount, [this] { return !m_stop.load(); });
}

template <class U>
void VideoDecoderBase::FinishUnlessSeeking(FrameQueue<U>& output) {
    ScopedLock lock(m_encodedFrames->GetMutex());
    if (!SeekPending() && !output.IsFinished()) output.Finish();
}

// A looped stream that yields no picture (LoopPassWatch) ends its output as at the end of the
// input, and the decoder takes nothing more until a seek flushes the input: the reader then
// rests on the full packet queue instead of replaying for a codec that fails on every pass.
void VideoDecoderBase::RestUntilSeek(uint64_t inputFlushes) {
    FinishUnlessSeeking(m_yuvQueue);
    m_encodedFrames->WaitForFlush(inputFlushes, [this] { return !m_stop.load(); });
}

void VideoDecoderBase::ConvertThread() {
    tmTaskletZone zone(2, m_names.convertZone);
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

void VideoDecoderBase::ConvertPicture(const YuvFrame& picture) {
    if (m_tap != nullptr) m_tap->OnPicture(picture);
    if (IsStale(picture)) return;
    // A late picture is dropped only when a newer one waits; the last one is always shown.
    if (picture.timestamp < m_skipThreshold.load() && m_yuvQueue.GetCount() != 0) {
        CountSkipped();
        return;
    }
    VideoFrame* frame = AcquireVideoFrame(picture.width, picture.height);
    if (frame == nullptr) {
        CountCorrupted();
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
