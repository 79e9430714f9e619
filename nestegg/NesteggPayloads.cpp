/*
 * Carves payloads from a chunk by advancing m_used, and frees a chunk when its count of holds
 * reaches zero. The header before a payload names its chunk, so Free needs only the pointer.
 * Allocate and StartChunk change m_used without a lock and belong to one thread; the atomic count
 * lets Free and Drop run on others. A freed payload's room is not carved again.
 */
#include "NesteggPayloads.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define NE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NE_ASAN 1
#endif
#endif
#if defined(NE_ASAN)
#include <sanitizer/asan_interface.h>
#define NE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define NE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define NE_POISON(address, size) ((void)(address), (void)(size))
#define NE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr size_t kAlignment = 16;

// Up to the next multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
constexpr size_t RoundUp(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

struct NePayloadChunks::Chunk {
    // The payloads carved from it and still alive, and the context's hold while it carves.
    std::atomic<uint32_t> holds{1};
};

namespace {

constexpr size_t kHeaderBytes = kAlignment;
constexpr size_t kFirstPayloadOffset = kAlignment;  // after the chunk's count

}  // namespace

NePayloadChunks::~NePayloadChunks() {
    if (m_current != nullptr) Drop(m_current);
}

unsigned char* NePayloadChunks::Allocate(size_t size) {
    static_assert(sizeof(Header) <= kHeaderBytes && sizeof(Chunk) <= kFirstPayloadOffset,
                  "the headers fit their alignment units");
    static_assert(kFirstPayloadOffset + kHeaderBytes + RoundUp(kMaxPayloadBytes) <= kChunkBytes,
                  "the largest payload fits in a fresh chunk");
    if (size > kMaxPayloadBytes) return nullptr;
    // An empty payload still takes one unit, so its address is its own; 100 bytes take 16 + 112 =
    // 128.
    const size_t needed = kHeaderBytes + RoundUp(size == 0 ? 1 : size);
    if ((m_current == nullptr || m_used + needed > kChunkBytes) && !StartChunk()) return nullptr;
    unsigned char* at = reinterpret_cast<unsigned char*>(m_current) + m_used;
    m_used += needed;
    // Relaxed is enough: the context's own hold keeps the count above zero here.
    m_current->holds.fetch_add(1, std::memory_order_relaxed);
    // Exactly `size` bytes are opened, so the padding behind them stays poisoned.
    NE_UNPOISON(at, kHeaderBytes + size);
    new (at) Header{m_current, size};
    NE_POISON(at, kHeaderBytes);  // read by Free alone
    return at + kHeaderBytes;
}

void NePayloadChunks::Free(unsigned char* payload) {
    if (payload == nullptr) return;
    unsigned char* at = payload - kHeaderBytes;
    NE_UNPOISON(at, kHeaderBytes);
    // Copied out, as the header is poisoned next and may be gone after Drop.
    const Header header = *reinterpret_cast<const Header*>(at);
    NE_POISON(at, kHeaderBytes + RoundUp(header.size == 0 ? 1 : header.size));
    Drop(header.chunk);
}

// The chunk carved so far is let go (its payloads hold it); a new one is started.
bool NePayloadChunks::StartChunk() {
    // Allocated before the old chunk is let go, so a failure leaves that one usable for smaller
    // payloads.
    void* storage = std::malloc(kChunkBytes);
    if (storage == nullptr) return false;
    if (m_current != nullptr) Drop(m_current);
    m_current = new (storage) Chunk;
    m_used = kFirstPayloadOffset;
    NE_POISON(static_cast<unsigned char*>(storage) + kFirstPayloadOffset, kChunkBytes - kFirstPayloadOffset);
    return true;
}

void NePayloadChunks::Drop(Chunk* chunk) {
    // Acquire-release makes the other holders' last writes visible to the thread that frees the
    // chunk.
    if (chunk->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    NE_UNPOISON(chunk, kChunkBytes);
    chunk->~Chunk();
    std::free(chunk);
}
