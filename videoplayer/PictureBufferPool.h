// PictureBufferPool: the frame buffers that one VP9 decoder context decodes into, through
// libvpx's external frame-buffer functions, so that a decoded picture is handed on without a
// copy. A buffer is in use while the context holds it (as a reference or the picture being
// decoded) or any queued picture shows it; only a buffer in use by neither is handed out again,
// so libvpx never writes into a picture that is still to be converted.
//
// Bounded: at most kCapacity buffers, enough for everything the context may hold (its
// references and work buffers) and every picture on its way through the queues. Each buffer is
// zeroed once, when it is allocated, and reused as it is after that.
//
// Threads: the context's callbacks run on the decode thread; Hold on the decode thread; Drop
// on whichever thread gives a picture back, possibly under a queue's lock (the pool's own
// mutex is taken after a queue's, never the reverse).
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
    static constexpr uint32_t kCapacity = VP9_MAXIMUM_REF_BUFFERS + VPX_MAXIMUM_WORK_BUFFERS + kQueuedPictures + 2;

    PictureBufferPool() = default;
    // Frees every buffer: the context has been destroyed and no picture shows one any more.
    ~PictureBufferPool();
    PictureBufferPool(const PictureBufferPool&) = delete;
    PictureBufferPool& operator=(const PictureBufferPool&) = delete;

    // Makes the context decode into this pool; false when the codec cannot (VP8).
    bool AttachTo(vpx_codec_ctx_t& context);

    // A picture's hold on the buffer behind an image the context gave out, or null when the
    // image is not in one of this pool's buffers. Drop ends the hold.
    void* Hold(const vpx_image_t& image);
    void Drop(void* buffer);

    // Buffers allocated now (diagnostics and checks).
    uint32_t GetAllocatedCount();

private:
    struct Buffer {
        uint8_t* data = nullptr;
        size_t size = 0;
        uint32_t holds = 0;  // the context's hold and one per picture that shows it
    };

    static int GetBuffer(void* pool, size_t minSize, vpx_codec_frame_buffer_t* frameBuffer);
    static int ReleaseBuffer(void* pool, vpx_codec_frame_buffer_t* frameBuffer);
    Buffer* FreeBufferOf(size_t minSize);
    Buffer* Find(const void* priv);

    NoxMutex m_mutex{0, "PictureBufferPool", "m_mutex"};
    Buffer m_buffers[kCapacity];
};
