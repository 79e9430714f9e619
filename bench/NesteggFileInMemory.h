// A WebM file read whole into memory and opened with nestegg over it, for the benchmarks that
// take a track's packets out of a fixture before they time anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nestegg.h"

// Loads the file into a byte vector, then hands nestegg three static callbacks that serve reads,
// seeks and position queries from that vector. The object itself is the callbacks' user pointer,
// so it must stay at one address and outlive every use of the context, which its destructor frees.
class NesteggFileInMemory {
public:
    explicit NesteggFileInMemory(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // Runs after the bytes are loaded because nestegg_init already reads the header through
        // these callbacks; -1 sets no limit on how far it may read.
        if (nestegg_init(&m_context, nestegg_io{&Read, &Seek, &Tell, this}, nullptr, -1) != 0) m_context = nullptr;
    }
    ~NesteggFileInMemory() {
        if (m_context != nullptr) nestegg_destroy(m_context);
    }
    // A copy would destroy the same context twice, and its callbacks would still point at the
    // first object.
    NesteggFileInMemory(const NesteggFileInMemory&) = delete;
    NesteggFileInMemory& operator=(const NesteggFileInMemory&) = delete;

    // Null when the file could not be opened.
    nestegg* context() const { return m_context; }

    // The first track with that codec (NESTEGG_CODEC_...), or -1.
    int FirstTrackOf(int codec) const {
        unsigned int count = 0;
        if (m_context == nullptr || nestegg_track_count(m_context, &count) != 0) return -1;
        for (unsigned int track = 0; track < count; ++track)
            if (nestegg_track_codec_id(m_context, track) == codec) return static_cast<int>(track);
        return -1;
    }

private:
    static int Read(void* buffer, size_t length, void* self) {
        auto* input = static_cast<NesteggFileInMemory*>(self);
        const auto available = static_cast<int64_t>(input->m_bytes.size()) - input->m_position;
        // All or nothing: with 100 bytes and the position at 96, a read of 8 finds 4, returns 0
        // (end of stream) and leaves the position at 96.
        if (available < static_cast<int64_t>(length)) return 0;
        std::memcpy(buffer, input->m_bytes.data() + input->m_position, length);
        input->m_position += static_cast<int64_t>(length);
        return 1;
    }
    static int Seek(int64_t offset, int whence, void* self) {
        auto* input = static_cast<NesteggFileInMemory*>(self);
        const int64_t base = whence == NESTEGG_SEEK_SET   ? 0
                             : whence == NESTEGG_SEEK_CUR ? input->m_position
                                                          : static_cast<int64_t>(input->m_bytes.size());
        // Only positions before the start are refused. One past the end is accepted, and the
        // signed `available` in Read then turns negative, so a non-empty read there reports end of
        // stream.
        if (base + offset < 0) return -1;
        input->m_position = base + offset;
        return 0;
    }
    static int64_t Tell(void* self) { return static_cast<NesteggFileInMemory*>(self)->m_position; }

    std::vector<uint8_t> m_bytes;
    int64_t m_position = 0;
    nestegg* m_context = nullptr;
};
