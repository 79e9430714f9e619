// Block payloads carved from large chunks instead of one malloc each. The reader allocates a
// payload for every block it reads ahead, and a C library that grows a thread's heap a page or
// two at a time turns that into a change of the process's memory map per block, each of which
// takes the map's lock that every other thread waits for to map memory or fault pages in (with
// many players reading ahead at once, the host's main thread among them). Carved from 1 MiB
// chunks, a reader changes the map about once a chunk.
//
// A chunk goes with its last payload, on whichever thread frees it: payloads may outlive the
// reader and its context. A chunk is held by its payloads and, while it is the one payloads are
// carved from, by the context; the memory held is that of the payloads still alive plus the
// chunks they share. Under AddressSanitizer the bytes outside live payloads stay poisoned, so
// that reads past a payload are caught as with one allocation each.
#pragma once

#include <cstddef>

#include "NesteggLimits.h"

class NePayloadChunks {
public:
    static constexpr size_t kChunkBytes = size_t{1} << 20;
    // Larger payloads are read into a block of their own, growing as the data arrives.
    static constexpr size_t kMaxPayloadBytes = NesteggLimits::kFirstReadPiece;

    NePayloadChunks() = default;
    ~NePayloadChunks();
    NePayloadChunks(const NePayloadChunks&) = delete;
    NePayloadChunks& operator=(const NePayloadChunks&) = delete;

    // Room for `size` bytes (at most kMaxPayloadBytes), 16-byte aligned; null when no chunk
    // could be had. The context's reading thread only.
    unsigned char* Allocate(size_t size);
    // Any thread, once for each payload Allocate gave.
    static void Free(unsigned char* payload);

private:
    struct Chunk;
    // Before every payload: its chunk and size.
    struct Header {
        Chunk* chunk;
        size_t size;
    };
    bool StartChunk();
    static void Drop(Chunk* chunk);

    Chunk* m_current = nullptr;
    size_t m_used = 0;  // bytes of m_current carved out, its header included
};
