// TrackableVector<T>: a growable contiguous array whose storage comes from the tracked
// allocator under the vector's own tag. Growth is by half the capacity or to the size needed,
// whichever is larger. When storage cannot be had, the growing call returns false and the
// vector is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "VireMemory.h"

// Elements live in one tracked block: m_size counts the constructed ones, and the slots from there
// to m_capacity are raw memory. emplace_back asks GrownCapacity for a size and lets reserve move
// the elements to a new block before it constructs the new one. Pointers and iterators taken
// before such a move are dead afterwards. Indexing, front, back and pop_back check nothing, so the
// caller must know that the element exists.
template <class T>
class TrackableVector {
public:
    static constexpr size_t kTagCapacity = 64;  // tag characters kept, terminator included

    explicit TrackableVector(const char* tag) {
        std::strncpy(m_tag, tag ? tag : "", kTagCapacity - 1);
        m_tag[kTagCapacity - 1] = '\0';
    }
    ~TrackableVector() {
        clear();
        NOXFreeWithTracking(m_data);
    }
    TrackableVector(const TrackableVector&) = delete;
    TrackableVector& operator=(const TrackableVector&) = delete;

    const char* tag() const { return m_tag; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_data; }
    const T* data() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T& front() { return m_data[0]; }
    T& back() { return m_data[m_size - 1]; }

    bool reserve(size_t wanted) {
        if (wanted <= m_capacity) return true;
        // Keeps wanted * sizeof(T) from wrapping round to a small block.
        if (wanted > SIZE_MAX / sizeof(T)) return false;
        T* grown = static_cast<T*>(NOXMallocWithTracking(wanted * sizeof(T), m_tag, __FILE__, __LINE__));
        if (grown == nullptr) return false;
        // The old block is touched only once the new one is in hand, which is what leaves the
        // vector unchanged on failure.
        for (size_t i = 0; i < m_size; ++i) {
            new (grown + i) T(std::move(m_data[i]));
            m_data[i].~T();
        }
        NOXFreeWithTracking(m_data);
        m_data = grown;
        m_capacity = wanted;
        return true;
    }

    template <class... Args>
    bool emplace_back(Args&&... args) {
        if (m_size == m_capacity && !reserve(GrownCapacity(m_size + 1))) return false;
        new (m_data + m_size) T(std::forward<Args>(args)...);
        ++m_size;
        return true;
    }
    bool push_back(const T& value) { return emplace_back(value); }
    bool push_back(T&& value) { return emplace_back(std::move(value)); }

    void pop_back() { m_data[--m_size].~T(); }

    // Moves each later element down one place, keeping their order, then destroys the moved-from
    // last slot. position must point at an existing element, not at end().
    void erase(T* position) {
        for (T* p = position; p + 1 < end(); ++p) *p = std::move(p[1]);
        pop_back();
    }

    void clear() {
        while (m_size != 0) pop_back();
    }

private:
    // Single appends from empty give capacities 1, 2, 3, 4, 6, 9: half of 1 rounds down to 0, so
    // there needed decides.
    size_t GrownCapacity(size_t needed) const {
        size_t grown = m_capacity + m_capacity / 2;
        return grown > needed ? grown : needed;
    }

    char m_tag[kTagCapacity];
    T* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
