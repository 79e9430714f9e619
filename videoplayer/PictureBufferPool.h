// PictureBufferPool: the frame buffers that one decoder context decodes into (a VP9 context
// through libvpx's external frame-buffer functions, an AV1 one through dav1d's picture
// allocator), so that a decoded picture is handed on without a copy. A buffer is in use while
// the context holds it (as a reference or the picture being decoded) or any queued picture
// shows it; only a buffer in use by neither is handed out again, so the codec never writes into
// a picture that is still to be converted.
//
// Bounded: at most kCapacity buffers, enough for everything the context may hold (its
// references, work buffers and pictures in flight on its frame threads) and every picture on
// its way through the queues. Each buffer is zeroed once, when it is allocated, and reused as it
// is after that.
//
// Threads: Acquire and Hold on the decode thread (libvpx's callbacks run there, as dav1d's
// allocation does); Drop on whichever thread gives a picture back (dav1d's frame threads
// among them), possibly under a queue's lock (the pool's own mutex is taken after a queue's,
// never the reverse).
#pragma once

#include <vpx/vpx_decoder.h>
#include <vpx/vpx_frame_buffer.h>

#include <cstddef>
#include <cstdint>

#include "NoxMutex.h"

class PictureBufferPool {
public:
    // The context's references and work buffers, the pictures queued between the two stages
    // (VpxDecoder::kQueuedPictures) and the one each stage has in hand.
    static constexpr uint32_t kQueuedPictures = 5;
    // VP9: its references, libvpx's work buffers and the pictures on their way.
    static constexpr uint32_t kCapacity = VP9_MAXIMUM_REF_BUFFERS + VPX_MAXIMUM_WORK_BUFFERS + kQueuedPictures + 2;
    // AV1: the eight references, up to eight pictures in flight on dav1d's frame threads (each
    // with its film-grain copy) and the pictures on their way.
    static constexpr uint32_t kAv1Capacity = 8 + 2 * 8 + kQueuedPictures + 2;
    static constexpr uint32_t kMostBuffers = kCapacity > kAv1Capacity ? kCapacity : kAv1Capacity;

    // At most `capacity` buffers (kMostBuffers at the most), tracked under `tag`.
    PictureBufferPool(const char* tag, uint32_t capacity)
        : m_tag(tag), m_capacity(capacity < kMostBuffers ? capacity : kMostBuffers) {}
    // Frees every buffer: the context has been destroyed and no picture shows one any more.
    ~PictureBufferPool();
    PictureBufferPool(const PictureBufferPool&) = delete;
    PictureBufferPool& operator=(const PictureBufferPool&) = delete;

    // Makes the context decode into this pool; false when the codec cannot (VP8).
    bool AttachTo(vpx_codec_ctx_t& context);

    // A free buffer of at least minSize bytes, its data aligned to `alignment` (a power of two),
    // held once for the context; null when all are in use, the size is beyond the picture caps
    // or the memory cannot be had. `*data` is where its bytes start.
    void* Acquire(size_t minSize, size_t alignment, uint8_t** data);

    // A picture's hold on the buffer behind an image the context gave out, or null when the
    // image is not in one of this pool's buffers. Drop ends the hold (the context's too).
    void* Hold(const vpx_image_t& image) { return Hold(image.fb_priv); }
    void* Hold(const void* buffer);
    void Drop(void* buffer);

    // Buffers allocated now (diagnostics and checks).
    uint32_t GetAllocatedCount();

private:
    struct Buffer {
        uint8_t* block = nullptr;  // as allocated
        uint8_t* data = nullptr;   // block, aligned
        size_t size = 0;           // usable bytes from data
        size_t alignment = 1;  // of data
        uint32_t holds = 0;  // the context's hold and one per picture that shows it
    };

    static int GetBuffer(void* pool, size_t minSize, vpx_codec_frame_buffer_t* frameBuffer);
    static int ReleaseBuffer(void* pool, vpx_codec_frame_buffer_t* frameBuffer);
    Buffer* FreeBufferOf(size_t minSize, size_t alignment);
    Buffer* Find(const void* priv);

    const char* m_tag;
    const uint32_t m_capacity;
    NoxMutex m_mutex{0, "PictureBufferPool", "m_mutex"};
    Buffer m_buffers[kMostBuffers];  // the first m_capacity are used
};
