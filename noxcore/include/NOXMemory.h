// Objects on the host's tracked allocator: construction into a tagged block and destruction
// that gives the block back, plus an owning pointer that does the latter.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "VireMemory.h"

// Allocates a block tagged `tag` and constructs a T in it; null when the block is refused.
template <class T, class... Args>
T* NoxNewTracked(const char* tag, const char* file, int line, Args&&... args) {
    void* storage = NOXMallocWithTracking(sizeof(T), tag, file, line);
    if (storage == nullptr) return nullptr;
    return new (storage) T(std::forward<Args>(args)...);
}

#define NOX_NEW(T, tag, ...) NoxNewTracked<T>(tag, __FILE__, __LINE__, ##__VA_ARGS__)

// Destroys an object made by NoxNewTracked and frees its block. Through a base pointer of a
// polymorphic class the block is found from the most-derived object.
template <class T>
void NoxDeleteTracked(T* object) {
    if (object == nullptr) return;
    void* block;
    if constexpr (std::is_polymorphic_v<T>)
        block = dynamic_cast<void*>(object);
    else
        block = object;
    object->~T();
    NOXFreeWithTracking(block);
}

struct NoxTrackedDeleter {
    template <class T>
    void operator()(T* object) const {
        NoxDeleteTracked(object);
    }
};

template <class T>
using NoxTrackedPtr = std::unique_ptr<T, NoxTrackedDeleter>;
