// What a simulated audio output has played, kept for tests to compare with what was fed in.
// Bounded, so that a long playback in the demo host does not grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VireDeviceControl.h"

namespace VireRuntime {

template <class Sample>
struct PlayedCapture {
    std::vector<Sample> values;
    uint64_t dropped = 0;  // values played after the capture was full

    // `count` values from memory of any alignment.
    void Append(const void* data, size_t count) {
        size_t room = values.size() < kCaptureLimitValues ? static_cast<size_t>(kCaptureLimitValues - values.size()) : 0;
        size_t kept = count < room ? count : room;
        size_t start = values.size();
        Reserve(start + kept);
        values.resize(start + kept);
        if (kept > 0) std::memcpy(values.data() + start, data, kept * sizeof(Sample));
        dropped += count - kept;
    }
    // Grows the storage by doubling, as a vector would, but never beyond the limit: a full
    // capture holds kCaptureLimitValues values and not twice as many.
    void Reserve(size_t needed) {
        if (needed <= values.capacity()) return;
        const size_t limit = static_cast<size_t>(kCaptureLimitValues);
        const size_t doubled = values.capacity() < limit / 2 ? 2 * values.capacity() : limit;
        values.reserve(needed > doubled ? needed : doubled);
    }
    void Clear() {
        values.clear();
        values.shrink_to_fit();
        dropped = 0;
    }
};

}  // namespace VireRuntime
