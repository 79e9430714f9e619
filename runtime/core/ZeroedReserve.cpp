#include "ZeroedReserve.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VIRE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIRE_ASAN 1
#endif
#endif
#if defined(VIRE_ASAN)
#include <sanitizer/asan_interface.h>
#define VIRE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VIRE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VIRE_POISON(address, size) ((void)(address), (void)(size))
#define VIRE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#if defined(__linux__)

namespace {

// Address space only (no memory is set aside for it until pages are touched): 32 textures of
// 1920 x 1080 and more on a 64-bit build.
constexpr size_t kReserveBytes = sizeof(void*) >= 8 ? size_t{1} << 30 : size_t{128} << 20;
constexpr size_t kGranule = size_t{64} << 10;  // blocks start and end on these

class Reserve {
public:
    void* Take(size_t size) {
        if (size < ZeroedReserve::kSmallestBlock || size > kReserveBytes) return nullptr;
        const size_t length = (size + kGranule - 1) / kGranule * kGranule;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!MapOnce()) return nullptr;
        for (auto range = m_free.begin(); range != m_free.end(); ++range) {
            if (range->second < length) continue;
            const size_t offset = range->first;
            const size_t rest = range->second - length;
            m_free.erase(range);
            if (rest != 0) m_free.emplace(offset + length, rest);
            uint8_t* block = m_base.load() + offset;
            VIRE_UNPOISON(block, size);
            VIRE_POISON(block + size, length - size);  // the rest of the last granule
            return block;
        }
        return nullptr;
    }

    void MapNow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        MapOnce();
    }

    bool Holds(const void* block) const {
        const auto* at = static_cast<const uint8_t*>(block);
        uint8_t* base = m_base.load();
        return base != nullptr && at >= base && at < base + kReserveBytes;
    }

    // The pages go back before the range is free again: no one may write it meanwhile.
    void Give(void* block, size_t size) {
        const size_t length = (size + kGranule - 1) / kGranule * kGranule;
        madvise(block, length, MADV_DONTNEED);
        VIRE_POISON(block, length);
        std::lock_guard<std::mutex> lock(m_mutex);
        Free(static_cast<size_t>(static_cast<uint8_t*>(block) - m_base.load()), length);
    }

private:
    bool MapOnce() {
        if (m_base.load() != nullptr) return true;
        if (m_mapFailed) return false;
        void* base = mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) {
            m_mapFailed = true;
            return false;
        }
        m_free.emplace(0, kReserveBytes);
        m_base.store(static_cast<uint8_t*>(base));
        return true;
    }

    // Joins the range with free neighbours on either side.
    void Free(size_t offset, size_t length) {
        auto next = m_free.lower_bound(offset);
        if (next != m_free.end() && offset + length == next->first) {
            length += next->second;
            next = m_free.erase(next);
        }
        if (next != m_free.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                previous->second += length;
                return;
            }
        }
        m_free.emplace(offset, length);
    }

    std::mutex m_mutex;
    std::atomic<uint8_t*> m_base{nullptr};
    bool m_mapFailed = false;
    std::map<size_t, size_t> m_free;  // offset -> length
};

Reserve& TheReserve() {
    static Reserve* reserve = new Reserve;  // never destroyed: blocks may be given back during exit
    return *reserve;
}

// Mapped as the runtime loads, before any thread of a player's runs: not even the first texture
// waits for the memory map then.
const bool g_mappedAtLoad = (TheReserve().MapNow(), true);

}  // namespace

namespace ZeroedReserve {

void* Take(size_t size) { return TheReserve().Take(size); }

bool Holds(const void* block) { return TheReserve().Holds(block); }

void Give(void* block, size_t size) { TheReserve().Give(block, size); }

}  // namespace ZeroedReserve

#else

namespace ZeroedReserve {

void* Take(size_t) { return nullptr; }

bool Holds(const void*) { return false; }

void Give(void*, size_t) {}

}  // namespace ZeroedReserve

#endif
