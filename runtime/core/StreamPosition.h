// Positions of the runtime's streams: 32-bit, as INoxStream addresses them.
#pragma once

#include <cstdint>

namespace VireRuntime {

constexpr int64_t kMaxStreamPosition = INT32_MAX;

// The position a Seek asks for, or -1 when the origin is unknown or the result falls outside
// 0 .. 2^31 - 1. Positions past the end are allowed; reads there deliver nothing.
inline int64_t SeekTarget(int64_t current, int64_t end, int32_t offset, int32_t origin) {
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = current; break;
        case 2: base = end; break;
        default: return -1;
    }
    int64_t target = base + offset;
    return target < 0 || target > kMaxStreamPosition ? -1 : target;
}

inline int32_t ClampedPosition(int64_t position) {
    return position > kMaxStreamPosition ? -1 : static_cast<int32_t>(position);
}

inline uint32_t ClampedCount(uint32_t count) { return count > kMaxStreamPosition ? INT32_MAX : count; }

}  // namespace VireRuntime
