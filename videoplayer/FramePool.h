// FramePool<T>: the free pictures of one kind that a decoder keeps for reuse, last returned
// first out. The owner guards it with its pool mutex. Records come from and go back to the
// tracked allocator; the pool frees whatever it still holds when it is destroyed.
#pragma once

#include <cstddef>

#include "TrackableContainer.h"
#include "VireMemory.h"

template <class T>
class FramePool {
public:
    // Enough for the pictures a decoder has in flight, so that steady state never grows it.
    static constexpr size_t kInitialCapacity = 8;

    explicit FramePool(const char* tag) : m_frames(tag) { m_frames.reserve(kInitialCapacity); }
    ~FramePool() {
        for (T* frame : m_frames) NOXFreeWithTracking(frame);
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // The most recently returned frame that `fits`, or null. Frames that do not fit have a
    // geometry from before a change: they are freed here, every one of them, so that pictures
    // of an old size do not linger under the ones of the new size.
    template <class Fits>
    T* Take(Fits fits) {
        size_t kept = 0;
        for (T* frame : m_frames) {
            if (fits(*frame))
                m_frames[kept++] = frame;
            else
                NOXFreeWithTracking(frame);
        }
        while (m_frames.size() > kept) m_frames.pop_back();
        if (m_frames.empty()) return nullptr;
        T* newest = m_frames.back();
        m_frames.pop_back();
        return newest;
    }

    // Keeps the frame; when the pool cannot grow, the frame is freed instead of lost.
    void Put(T* frame) {
        if (!m_frames.push_back(frame)) NOXFreeWithTracking(frame);
    }

    size_t size() const { return m_frames.size(); }

private:
    TrackableVector<T*> m_frames;
};
