// An INoxStream over bytes in memory (or a file read into memory) for C++ tests, with the
// host stream's contract: Read delivers the full count while that many bytes exist and less
// only at the end. Faults can be switched on: a read error from some offset on, a stream that
// cannot seek. Offsets are 32-bit as in the interface; seeking past the end is allowed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "INoxStream.h"
#include "NoxActivity.h"

class MemoryStream final : public INoxStream {
public:
    explicit MemoryStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    ~MemoryStream() = default;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // The file's bytes, or none when it cannot be read.
    static std::vector<uint8_t> LoadFile(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        if (!file) return {};
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    int32_t Read(void* buffer, uint32_t count) override {
        WaitWhileHeld(m_position.load() + int64_t{count});
        m_reads.fetch_add(1);
        if (count > m_largestRead.load()) m_largestRead.store(count);
        int64_t position = m_position.load();
        if (position + int64_t{count} > m_failReadsFrom.load()) return -1;
        int64_t available = std::max<int64_t>(0, static_cast<int64_t>(m_bytes.size()) - position);
        auto delivered = static_cast<int32_t>(std::min<int64_t>(count, available));
        if (delivered > 0) std::memcpy(buffer, m_bytes.data() + position, static_cast<size_t>(delivered));
        m_position.store(position + delivered);
        return delivered;
    }

    int32_t Write(const void*, uint32_t) override { return -1; }

    int32_t Seek(int32_t offset, int32_t origin) override {
        m_seeks.fetch_add(1);
        if (!m_seekable.load() || origin < 0 || origin > 2) return -1;
        int64_t base = origin == 0 ? 0 : origin == 1 ? m_position.load() : static_cast<int64_t>(m_bytes.size());
        int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) return -1;
        m_position.store(target);
        m_lastSeekOffset.store(offset);
        return static_cast<int32_t>(target);
    }

    int32_t Tell() override { return static_cast<int32_t>(m_position.load()); }
    int32_t GetSize() override { return static_cast<int32_t>(m_bytes.size()); }

    // Reads that touch bytes at or after `offset` fail with -1.
    void FailReadsFrom(int64_t offset) { m_failReadsFrom.store(offset); }
    void SetSeekable(bool seekable) { m_seekable.store(seekable); }

    // Reads that touch bytes at or after `offset` wait until Release: the reader can be held at
    // a known place while a test acts. Moving the hold further on lets a held read go on to it.
    void HoldReadsFrom(int64_t offset) {
        {
            std::lock_guard<std::mutex> lock(m_holdMutex);
            m_holdFrom = offset;
            m_heldReaders.WakeAll();
        }
        m_holdChanged.notify_all();
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_holdMutex);
            m_holdFrom = INT64_MAX;
            m_heldReaders.WakeAll();
        }
        m_holdChanged.notify_all();
    }
    // True once a read is waiting at the hold, false when none came within the timeout.
    bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        return m_holdChanged.wait_for(lock, timeout, [this] { return m_held; });
    }

    // How many times a read has come to wait at a hold; true once it reaches `count`.
    bool WaitUntilHeldTimes(uint64_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        return m_holdChanged.wait_for(lock, timeout, [&] { return m_holds >= count; });
    }

    uint64_t ReadCount() const { return m_reads.load(); }
    uint64_t SeekCount() const { return m_seeks.load(); }
    uint32_t LargestRead() const { return m_largestRead.load(); }
    int32_t LastSeekOffset() const { return m_lastSeekOffset.load(); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    void WaitWhileHeld(int64_t end) {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        if (end <= m_holdFrom) return;
        m_held = true;
        ++m_holds;
        m_holdChanged.notify_all();
        while (end > m_holdFrom) {
            m_heldReaders.Rest();
            m_holdChanged.wait(lock);
            m_heldReaders.Resume();
        }
        m_held = false;
    }

    const std::vector<uint8_t> m_bytes;
    std::atomic<int64_t> m_position{0};
    std::atomic<int64_t> m_failReadsFrom{INT64_MAX};
    std::atomic<bool> m_seekable{true};
    std::atomic<uint64_t> m_reads{0};
    std::atomic<uint64_t> m_seeks{0};
    std::atomic<uint32_t> m_largestRead{0};
    std::atomic<int32_t> m_lastSeekOffset{0};
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    NoxActivity::Waiters m_heldReaders;  // a held reader rests (TestSupport::WaitForWorkersToWait)
    int64_t m_holdFrom = INT64_MAX;
    bool m_held = false;
    uint64_t m_holds = 0;
};
