// A growable array of plain records on malloc, for the reader's track and cue lists. Growth
// doubles the capacity, so appending n records costs O(n); a refused allocation leaves the
// array unchanged and returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

template <class T>
class MallocArray {
    static_assert(std::is_trivially_copyable<T>::value, "records are moved by realloc");

public:
    MallocArray() = default;
    ~MallocArray() { std::free(m_items); }
    MallocArray(const MallocArray&) = delete;
    MallocArray& operator=(const MallocArray&) = delete;

    size_t Size() const { return m_size; }
    T& operator[](size_t i) { return m_items[i]; }
    const T& operator[](size_t i) const { return m_items[i]; }
    T* begin() { return m_items; }
    T* end() { return m_items + m_size; }

    bool Append(const T& item) {
        if (m_size == m_capacity && !Grow()) return false;
        m_items[m_size++] = item;
        return true;
    }

    // Drops the records from `size` on; the storage stays.
    void Truncate(size_t size) {
        if (size < m_size) m_size = size;
    }

private:
    bool Grow() {
        size_t wanted = m_capacity == 0 ? 8 : m_capacity * 2;
        if (wanted > SIZE_MAX / sizeof(T)) return false;
        void* grown = std::realloc(m_items, wanted * sizeof(T));
        if (grown == nullptr) return false;
        m_items = static_cast<T*>(grown);
        m_capacity = wanted;
        return true;
    }

    T* m_items = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
