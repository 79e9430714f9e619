#include "PictureBufferPool.h"

#include <cstring>

#include "MediaLimits.h"
#include "VireMemory.h"

namespace {

const char* const kBufferTag = "VpxDecoder::PictureBuffer";

}  // namespace

PictureBufferPool::~PictureBufferPool() {
    for (Buffer& buffer : m_buffers) NOXFreeWithTracking(buffer.data);
}

bool PictureBufferPool::AttachTo(vpx_codec_ctx_t& context) {
    return vpx_codec_set_frame_buffer_functions(&context, &PictureBufferPool::GetBuffer,
                                                &PictureBufferPool::ReleaseBuffer, this) == VPX_CODEC_OK;
}

// A free buffer that holds minSize bytes: one that already does, else a free one grown (or a
// slot not yet used), zeroed as libvpx asks of new memory. Null when all are in use or the
// memory cannot be had.
PictureBufferPool::Buffer* PictureBufferPool::FreeBufferOf(size_t minSize) {
    Buffer* regrown = nullptr;
    for (Buffer& buffer : m_buffers) {
        if (buffer.holds != 0) continue;
        if (buffer.data != nullptr && buffer.size >= minSize) return &buffer;
        if (regrown == nullptr || regrown->data != nullptr) regrown = &buffer;
    }
    if (regrown == nullptr) return nullptr;
    NOXFreeWithTracking(regrown->data);
    regrown->size = 0;
    regrown->data = static_cast<uint8_t*>(NOXMallocWithTracking(minSize, kBufferTag, __FILE__, __LINE__));
    if (regrown->data == nullptr) return nullptr;
    std::memset(regrown->data, 0, minSize);
    regrown->size = minSize;
    return regrown;
}

int PictureBufferPool::GetBuffer(void* pool, size_t minSize, vpx_codec_frame_buffer_t* frameBuffer) {
    auto& self = *static_cast<PictureBufferPool*>(pool);
    // A file's picture size decides minSize: nothing beyond the largest picture is allocated.
    if (minSize == 0 || minSize > MediaLimits::kMaxPictureBytes) return -1;
    ScopedLock lock(self.m_mutex);
    Buffer* buffer = self.FreeBufferOf(minSize);
    if (buffer == nullptr) return -1;
    buffer->holds = 1;
    frameBuffer->data = buffer->data;
    frameBuffer->size = buffer->size;
    frameBuffer->priv = buffer;
    return 0;
}

int PictureBufferPool::ReleaseBuffer(void* pool, vpx_codec_frame_buffer_t* frameBuffer) {
    auto& self = *static_cast<PictureBufferPool*>(pool);
    self.Drop(frameBuffer->priv);
    return 0;
}

PictureBufferPool::Buffer* PictureBufferPool::Find(const void* priv) {
    for (Buffer& buffer : m_buffers)
        if (&buffer == priv) return &buffer;
    return nullptr;
}

void* PictureBufferPool::Hold(const vpx_image_t& image) {
    ScopedLock lock(m_mutex);
    Buffer* buffer = Find(image.fb_priv);
    if (buffer == nullptr || buffer->holds == 0) return nullptr;
    ++buffer->holds;
    return buffer;
}

void PictureBufferPool::Drop(void* held) {
    ScopedLock lock(m_mutex);
    Buffer* buffer = Find(held);
    if (buffer != nullptr && buffer->holds > 0) --buffer->holds;
}

uint32_t PictureBufferPool::GetAllocatedCount() {
    ScopedLock lock(m_mutex);
    uint32_t count = 0;
    for (const Buffer& buffer : m_buffers) count += buffer.data != nullptr ? 1 : 0;
    return count;
}
