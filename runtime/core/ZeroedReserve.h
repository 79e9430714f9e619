// ZeroedReserve: large zeroed blocks (a texture's pixels, mostly) carved from one stretch of
// address space that the runtime maps once. Mapping a block of its own for each would take the
// process's memory map for writing on the thread that asks - the host's main thread, when a
// script makes a texture - and that waits behind every other thread's mapping and page faults
// (many players starting at once). A block given back returns its pages to the system, so it
// reads zero again when it is taken next; pages are still zeroed only as they are first touched.
//
// Linux only; elsewhere Take gives nothing and the caller uses calloc. Any thread.
#pragma once

#include <cstddef>

namespace ZeroedReserve {

// Smaller blocks are left to the C library.
constexpr size_t kSmallestBlock = size_t{1} << 20;

// A zeroed block of at least `size` bytes, or null: too small to be worth it, the reserve is
// full, or it could not be mapped.
void* Take(size_t size);

// Whether `block` lies in the reserve.
bool Holds(const void* block);

// Gives back a block that Take gave for `size` bytes.
void Give(void* block, size_t size);

}  // namespace ZeroedReserve
