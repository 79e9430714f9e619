// A read-only stream over a copy of a byte string.
#include <cstring>

#include "HostObject.h"
#include "StreamPosition.h"
#include "VireMemory.h"
#include "VireRuntimeObjects.h"

namespace VireRuntime {
namespace {

// Serves reads from a private copy of the caller's bytes and refuses writes. CreateMemoryStream
// checks the size and makes the copy; the stream then owns that block and frees it in its
// destructor. Read, Seek and Tell share one position, with no lock around it. The size is capped
// at kMaxStreamPosition, so the narrowing casts to int32_t lose nothing.
class MemoryStream final : public HostObject<IVireStream> {
public:
    static ClassInfo& ClassDescription() { return MemoryStreamClass(); }

    MemoryStream(uint8_t* data, int64_t size) : HostObject(&MemoryStreamClass()), m_data(data), m_size(size) {}
    ~MemoryStream() override { NOXFreeWithTracking(m_data); }

    int32_t Read(void* buffer, uint32_t count) override {
        if (buffer == nullptr && count != 0) return -1;
        int64_t available = m_position < m_size ? m_size - m_position : 0;
        // With 10 bytes held, position 8 and a count of 5, available is 2 and 2 is delivered. At
        // or past the end it is 0, which is returned as a count and not as an error.
        int64_t delivered = available < count ? available : count;
        if (delivered > 0) std::memcpy(buffer, m_data + m_position, static_cast<size_t>(delivered));
        m_position += delivered;
        return static_cast<int32_t>(delivered);
    }
    int32_t Write(const void* /*buffer*/, uint32_t /*count*/) override { return -1; }
    int32_t Seek(int32_t offset, int32_t origin) override {
        int64_t target = SeekTarget(m_position, m_size, offset, origin);
        // A refused seek leaves the position where it was.
        if (target < 0) return -1;
        m_position = target;
        return static_cast<int32_t>(target);
    }
    int32_t Tell() override { return static_cast<int32_t>(m_position); }
    int32_t GetSize() override { return static_cast<int32_t>(m_size); }

private:
    uint8_t* m_data;
    int64_t m_size;
    int64_t m_position = 0;
};

}  // namespace

IVireStream* CreateMemoryStream(const void* data, size_t size) {
    if (size > static_cast<uint64_t>(kMaxStreamPosition) || (data == nullptr && size != 0)) return nullptr;
    // An empty stream still gets one byte, so a null result here means only that the allocation
    // failed.
    auto* copy = static_cast<uint8_t*>(NOXMallocWithTracking(size ? size : 1, "MemoryStream::m_data", __FILE__, __LINE__));
    if (copy == nullptr) return nullptr;
    if (size != 0) std::memcpy(copy, data, size);
    IVireStream* stream = CreateHostObject<MemoryStream>(copy, static_cast<int64_t>(size));
    // No stream took ownership of the copy, so it is released here.
    if (stream == nullptr) NOXFreeWithTracking(copy);
    return stream;
}

}  // namespace VireRuntime
