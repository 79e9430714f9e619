// A stream whose bytes arrive over time (a download in progress). Readers wait for the bytes
// they ask for until they are there or the stream is ended; every open growing stream is known
// here so that the interpreter's shutdown can end them all.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "HostObject.h"
#include "NoxActivity.h"
#include "StreamPosition.h"
#include "VireMemory.h"
#include "VireRuntimeObjects.h"

namespace VireRuntime {
namespace {

// Lets one side append bytes while readers block until their whole request has arrived or the
// stream has ended. Append and End change the state under the stream's mutex and then notify; Read
// and a seek from the end sleep in WaitLocked and check again after each wake. Each stream also
// enters itself in a process-wide list while it lives, which EndAllGrowingStreams walks to release
// the blocked readers. Where both locks are held, the list's is taken before the stream's.
class GrowingStream;

// Holds plain pointers without references; the destructor's removal under the mutex is what keeps
// them valid.
struct OpenStreams {
    std::mutex mutex;
    std::vector<GrowingStream*> streams;
};

OpenStreams& TheOpenStreams() {
    static OpenStreams* open = new OpenStreams;  // never destroyed: streams may close during exit
    return *open;
}

class GrowingStream final : public HostObject<IVireGrowingStream> {
public:
    static ClassInfo& ClassDescription() { return GrowingStreamClass(); }

    GrowingStream() : HostObject(&GrowingStreamClass()) {
        OpenStreams& open = TheOpenStreams();
        std::lock_guard<std::mutex> lock(open.mutex);
        open.streams.push_back(this);
    }
    // Leaves the list first: while EndAllGrowingStreams holds the list's lock this waits, so the
    // members are still alive when End is called on them.
    ~GrowingStream() override {
        {
            OpenStreams& open = TheOpenStreams();
            std::lock_guard<std::mutex> lock(open.mutex);
            open.streams.erase(std::find(open.streams.begin(), open.streams.end(), this));
        }
        NOXFreeWithTracking(m_data);
    }

    // Delivers fewer bytes than asked for only once the stream has ended. At position 100 of 150
    // bytes, a read of 80 waits; after 40 more arrive, 90 are available and 80 are delivered. Had
    // the stream ended at 150, it would return 50.
    int32_t Read(void* buffer, uint32_t count) override {
        if (buffer == nullptr && count != 0) return -1;
        std::unique_lock<std::mutex> lock(m_mutex);
        uint32_t wanted = ClampedCount(count);
        WaitLocked(lock, [&] { return m_size - m_position >= static_cast<int64_t>(wanted); });
        // The position may lie beyond the bytes that have arrived, which counts as none available.
        int64_t available = m_position < m_size ? m_size - m_position : 0;
        int64_t delivered = std::min<int64_t>(available, wanted);
        if (delivered > 0) std::memcpy(buffer, m_data + m_position, static_cast<size_t>(delivered));
        m_position += delivered;
        return static_cast<int32_t>(delivered);
    }
    int32_t Write(const void* /*buffer*/, uint32_t /*count*/) override { return -1; }
    // Seeking from the end waits for the end, since only then is the size known.
    int32_t Seek(int32_t offset, int32_t origin) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // This condition never holds, so only End finishes the wait.
        if (origin == 2) WaitLocked(lock, [] { return false; });
        int64_t target = SeekTarget(m_position, m_size, offset, origin);
        if (target < 0) return -1;
        m_position = target;
        return static_cast<int32_t>(target);
    }
    int32_t Tell() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int32_t>(m_position);
    }
    int32_t GetSize() override {  // the bytes arrived so far
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int32_t>(m_size);
    }

    // Adds all of the bytes or none. An empty append succeeds even with a null pointer or after
    // the end; otherwise an ended stream, one that would outgrow kMaxStreamPosition, or a failed
    // allocation gives false.
    bool Append(const void* data, size_t size) override {
        if (size == 0) return true;
        if (data == nullptr) return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Compared by subtraction, so a huge `size` cannot overflow a sum.
            if (m_ended || size > static_cast<uint64_t>(kMaxStreamPosition - m_size)) return false;
            if (!ReserveLocked(m_size + static_cast<int64_t>(size))) return false;
            std::memcpy(m_data + m_size, data, size);
            m_size += static_cast<int64_t>(size);
            m_changedWaiters.WakeAll();
        }
        m_changed.notify_all();
        return true;
    }
    // Final: nothing clears m_ended, and a repeated call does no harm. Bytes already there can
    // still be read.
    void End() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            m_changedWaiters.WakeAll();
        }
        m_changed.notify_all();
    }
    bool IsEnded() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    int32_t GetWaitingReaders() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }

private:
    template <class Ready>
    void WaitLocked(std::unique_lock<std::mutex>& lock, Ready ready) {
        // Changed under m_mutex, so GetWaitingReaders can see a reader here only while its wait
        // has released the lock.
        ++m_waiting;
        while (!m_ended && !ready()) {
            m_changedWaiters.Rest();
            m_changed.wait(lock);
            m_changedWaiters.Resume();
        }
        --m_waiting;
    }

    // Capacity grows by half or to what is needed, within the 31-bit position range.
    bool ReserveLocked(int64_t needed) {
        if (needed <= m_capacity) return true;
        // With a capacity of 100, a need of 120 gives 150 and a need of 400 gives 400. The upper
        // limit never cuts below `needed`, because Append has checked the range.
        int64_t grown = std::min<int64_t>(std::max<int64_t>(needed, m_capacity + m_capacity / 2), kMaxStreamPosition);
        auto* data = static_cast<uint8_t*>(
            NOXMallocWithTracking(static_cast<size_t>(grown), "GrowingStream::m_data", __FILE__, __LINE__));
        // The old block is still in place, so a failed growth loses no bytes.
        if (data == nullptr) return false;
        if (m_size > 0) std::memcpy(data, m_data, static_cast<size_t>(m_size));
        NOXFreeWithTracking(m_data);
        m_data = data;
        m_capacity = grown;
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    NoxActivity::Waiters m_changedWaiters;  // the readers that wait, for NoxActivity (under m_mutex)
    uint8_t* m_data = nullptr;
    int64_t m_size = 0;
    int64_t m_capacity = 0;
    int64_t m_position = 0;
    bool m_ended = false;
    int32_t m_waiting = 0;
};

}  // namespace

IVireGrowingStream* CreateGrowingStream() { return CreateHostObject<GrowingStream>(); }

void EndAllGrowingStreams() {
    OpenStreams& open = TheOpenStreams();
    std::lock_guard<std::mutex> lock(open.mutex);
    for (GrowingStream* stream : open.streams) stream->End();
}

const Ve::ClassRegistration& GrowingStreamRegistration() {
    static const Ve::ClassRegistration registration{&GrowingStreamClass(), &HostObjectFactory<GrowingStream>, 0};
    return registration;
}

}  // namespace VireRuntime
