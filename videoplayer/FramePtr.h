// The owning entry of a frame queue: a frame and the pool it goes back to. Destroying an entry
// that holds a frame gives it to its owner's Release; without an owner a frame record is freed
// to the tracked allocator, and a polymorphic object (an encoded frame) is deleted.
#pragma once

#include <type_traits>
#include <utility>

#include "FrameOwner.h"
#include "NOXMemory.h"

template <class T>
class FramePtr {
public:
    FramePtr() = default;
    FramePtr(T* frame, FrameOwner<T>* owner) : m_frame(frame), m_owner(owner) {}
    ~FramePtr() { Reset(); }
    FramePtr(const FramePtr&) = delete;
    FramePtr& operator=(const FramePtr&) = delete;
    FramePtr(FramePtr&& other) noexcept : m_frame(other.m_frame), m_owner(other.m_owner) { other.m_frame = nullptr; }
    FramePtr& operator=(FramePtr&& other) noexcept {
        if (this != &other) {
            Reset();
            m_frame = other.m_frame;
            m_owner = other.m_owner;
            other.m_frame = nullptr;
        }
        return *this;
    }

    T* get() const { return m_frame; }
    T* operator->() const { return m_frame; }
    T& operator*() const { return *m_frame; }
    explicit operator bool() const { return m_frame != nullptr; }
    FrameOwner<T>* owner() const { return m_owner; }

    void Reset() {
        T* frame = m_frame;
        m_frame = nullptr;
        if (frame != nullptr) Dispose(frame, m_owner);
    }

    // Disposes of a frame as an entry holding it would.
    static void Dispose(T* frame, FrameOwner<T>* owner) {
        if (owner != nullptr)
            owner->Release(frame);
        else if constexpr (std::is_polymorphic_v<T>)
            NoxDeleteTracked(frame);
        else
            NOXFreeWithTracking(frame);
    }

private:
    T* m_frame = nullptr;
    FrameOwner<T>* m_owner = nullptr;
};
