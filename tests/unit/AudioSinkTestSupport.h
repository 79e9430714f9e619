// Shared pieces of the audio sink tests: PCM frames and time markers made by a small owner that
// counts what comes back, a real PCM queue, waiting for a condition, and sinks as host objects.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "FrameQueue.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "RootRefLockWR.h"
#include "TestSupport.h"
#include "VireClassInfo.h"

namespace AudioSinkTest {

// The frames' maker: frees what comes back and counts it; an optional hook sees each frame
// before it goes.
class PcmOwner final : public FrameOwner<PcmFrame> {
public:
    void Release(PcmFrame* frame) override {
        if (onRelease) onRelease(*frame);
        released.fetch_add(1);
        NOXFreeWithTracking(frame);
    }
    std::atomic<int> released{0};
    std::function<void(const PcmFrame&)> onRelease;
};

// Interleaved samples whose values count up from `first` (wrapping in 16 bits), so that any
// sample heard can be traced back to its frame and place.
inline PcmFrame* MakePcm(uint32_t samples, uint32_t channels, uint64_t timestamp, int32_t first = 1) {
    PcmFrame* frame = PcmFrame::Allocate(samples, channels);
    EXPECT_NE(frame, nullptr);
    frame->timestamp = timestamp;
    for (uint64_t i = 0; i < uint64_t{samples} * channels; ++i)
        frame->data[i] = static_cast<int16_t>(static_cast<uint16_t>(first + static_cast<int64_t>(i)));
    return frame;
}

inline PcmFrame* MakeMarker(uint64_t timestamp) {
    PcmFrame* marker = PcmFrame::Allocate(0, 0);
    EXPECT_NE(marker, nullptr);
    marker->timestamp = timestamp;
    return marker;
}

inline AudioMetadata MakeMetadata(uint32_t channels, uint32_t sampleRate) {
    AudioMetadata metadata;
    metadata.codec = AudioCodecVorbis;
    metadata.channels = channels;
    metadata.bitDepth = 16;
    metadata.sampleRate = sampleRate;
    return metadata;
}

// A PCM queue as the audio decoder has it: 30 frames, frames going back to their owner.
struct PcmQueue {
    PcmOwner owner;
    FrameQueue<PcmFrame> queue{CountLimit{30}, &owner};

    void PushFrame(uint32_t samples, uint32_t channels, uint64_t timestamp, int32_t first = 1) {
        queue.Push(MakePcm(samples, channels, timestamp, first));
    }
    void PushMarker(uint64_t timestamp) { queue.Push(MakeMarker(timestamp)); }
};

// Polls a condition in real time; false when it did not come within the guard time.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A condition that must stay false for a while of real time, with the worker free to run.
inline bool StaysFalse(const std::function<bool()>& condition, int forMs = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !condition();
}

// The description every sink class has: its identity in the module, no docstring, and the
// interface table IRoot, the class, IRoot, IAudioSinkExposed, the class.
inline void ExpectSinkClassDescription(const ClassInfo& info, const char* className) {
    EXPECT_STREQ(info.clsid.GetModule(), "_videoplayer");
    EXPECT_STREQ(info.clsid.GetName(), className);
    EXPECT_STREQ(info.classInterface.GetName(), className);
    EXPECT_STREQ(info.doc, "");
    const char* names[] = {"IRoot", className, "IRoot", "IAudioSinkExposed", className};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(info.interfaces[i].iid->GetName(), names[i]) << i;
    EXPECT_EQ(info.interfaces[5].iid, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(info.interfaces[i].offset, 0) << i;
}

// A sink made a host object, as scripts get it; released at the end of the scope.
template <class Sink>
class HostSink {
public:
    HostSink() : m_object(RootRefLockWR<Sink>::New()) { EXPECT_NE(m_object, nullptr); }
    ~HostSink() {
        if (m_object != nullptr) m_object->Release();
    }
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    Sink* operator->() const { return m_object; }
    Sink& operator*() const { return *m_object; }
    Sink* get() const { return m_object; }

private:
    RootRefLockWR<Sink>* m_object;
};

}  // namespace AudioSinkTest
