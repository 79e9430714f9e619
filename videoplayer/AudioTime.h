// Time arithmetic of the audio sinks, in 64-bit unsigned integers that cannot overflow for any
// count a playback reaches, and with no division by a sample rate of 0 (such audio has no
// length).
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "Metadata.h"

// The length of `samples` at `rate`, in ns at microsecond resolution: (samples × 10^6 / rate) × 1000.
inline uint64_t SamplesToNsInMicroseconds(uint64_t samples, uint32_t rate) {
    if (rate == 0) return 0;
    return samples / rate * 1000000000u + samples % rate * 1000000u / rate * 1000u;
}

// The length of `samples` at `rate`, in ns: samples × 10^9 / rate.
inline uint64_t SamplesToNs(uint64_t samples, uint32_t rate) {
    if (rate == 0) return 0;
    return samples / rate * 1000000000u + samples % rate * 1000000000u / rate;
}

// How many samples at `rate` start before `ns` has passed: ⌈ns × rate / 10^9⌉.
inline uint64_t NsToSamplesRoundingUp(uint64_t ns, uint32_t rate) {
    const uint64_t part = ns % 1000000000u * rate;
    return ns / 1000000000u * rate + part / 1000000000u + (part % 1000000000u != 0 ? 1 : 0);
}

// The timestamp of the time marker at the front of a PCM queue, if the front entry is one. Holds
// the queue's lock so that a flush cannot free the entry while it is read.
inline bool PeekFrontTimeMarker(FrameQueue<PcmFrame>& queue, uint64_t& timestamp) {
    ScopedLock lock(queue.GetMutex());
    const PcmFrame* front = queue.Peek(0);
    if (front == nullptr || !front->IsTimeMarker()) return false;
    timestamp = front->timestamp;
    return true;
}
