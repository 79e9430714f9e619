/*
 * Lends a decoder memory from a fixed array of slots, counting the holds on each. Acquire claims a
 * slot with the first hold, Hold adds one for a picture, and Drop takes one away. At zero holds a
 * slot keeps its memory for reuse, and only then may FreeBufferOf replace it. One mutex guards the
 * slots and their counts.
 */
#include "PictureBufferPool.h"

#include <cstring>

#include "MediaLimits.h"
#include "VireMemory.h"

PictureBufferPool::~PictureBufferPool() {
    for (Buffer& buffer : m_buffers) NOXFreeWithTracking(buffer.block);
}

bool PictureBufferPool::AttachTo(vpx_codec_ctx_t& context) {
    return vpx_codec_set_frame_buffer_functions(&context, &PictureBufferPool::GetBuffer,
                                                &PictureBufferPool::ReleaseBuffer, this) == VPX_CODEC_OK;
}

// A free buffer that holds minSize bytes at that alignment: one that already does, else a free
// one grown (or a slot not yet used), zeroed as libvpx asks of new memory. Null when all are in
// use or the memory cannot be had.
PictureBufferPool::Buffer* PictureBufferPool::FreeBufferOf(size_t minSize, size_t alignment) {
    Buffer* regrown = nullptr;
    for (uint32_t slot = 0; slot < m_capacity; ++slot) {
        Buffer& buffer = m_buffers[slot];
        if (buffer.holds != 0) continue;
        if (buffer.data != nullptr && buffer.size >= minSize && buffer.alignment >= alignment) return &buffer;
        // An unused slot wins over a free buffer that is too small, so existing memory is given up
        // only when no slot is empty.
        if (regrown == nullptr || regrown->data != nullptr) regrown = &buffer;
    }
    if (regrown == nullptr) return nullptr;
    NOXFreeWithTracking(regrown->block);
    *regrown = Buffer{};
    // The spare bytes leave room to move data up to the boundary: at alignment 64, a block 16
    // bytes past one starts its data 48 bytes in.
    const size_t bytes = minSize + alignment - 1;
    regrown->block = static_cast<uint8_t*>(NOXMallocWithTracking(bytes, m_tag, __FILE__, __LINE__));
    // The slot was emptied above, so after a failure it counts as unused and can be tried again.
    if (regrown->block == nullptr) return nullptr;
    std::memset(regrown->block, 0, bytes);
    const uintptr_t address = reinterpret_cast<uintptr_t>(regrown->block);
    regrown->data = regrown->block + ((alignment - address % alignment) % alignment);
    regrown->size = minSize;
    regrown->alignment = alignment;
    return regrown;
}

void* PictureBufferPool::Acquire(size_t minSize, size_t alignment, uint8_t** data) {
    // A file's picture size decides minSize: nothing beyond the largest picture is allocated.
    if (minSize == 0 || minSize > MediaLimits::kMaxPictureBytes || alignment == 0 ||
        (alignment & (alignment - 1)) != 0 || alignment > 4096)
        return nullptr;
    // Held across search and claim, so that two callers cannot get the same slot.
    ScopedLock lock(m_mutex);
    Buffer* buffer = FreeBufferOf(minSize, alignment);
    if (buffer == nullptr) return nullptr;
    buffer->holds = 1;
    *data = buffer->data;
    return buffer;
}

int PictureBufferPool::GetBuffer(void* pool, size_t minSize, vpx_codec_frame_buffer_t* frameBuffer) {
    auto& self = *static_cast<PictureBufferPool*>(pool);
    uint8_t* data = nullptr;
    // Alignment 1 adds no padding and accepts a free buffer of any alignment.
    void* buffer = self.Acquire(minSize, 1, &data);
    if (buffer == nullptr) return -1;
    frameBuffer->data = data;
    frameBuffer->size = static_cast<Buffer*>(buffer)->size;  // held: nobody regrows it meanwhile
    frameBuffer->priv = buffer;
    return 0;
}

int PictureBufferPool::ReleaseBuffer(void* pool, vpx_codec_frame_buffer_t* frameBuffer) {
    auto& self = *static_cast<PictureBufferPool*>(pool);
    self.Drop(frameBuffer->priv);
    return 0;
}

PictureBufferPool::Buffer* PictureBufferPool::Find(const void* priv) {
    // Only addresses are compared, so a null or foreign pointer is never dereferenced.
    for (Buffer& buffer : m_buffers)
        if (&buffer == priv) return &buffer;
    return nullptr;
}

void* PictureBufferPool::Hold(const void* held) {
    ScopedLock lock(m_mutex);
    Buffer* buffer = Find(held);
    // A buffer without holds is not revived, as it may already be due for reuse or regrowth.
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
