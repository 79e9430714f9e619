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

// How many whole samples at `rate` fit in `ns`: ⌊ns × rate / 10^9⌋.
inline uint64_t NsToSamples(uint64_t ns, uint32_t rate) {
    return ns / 1000000000u * rate + ns % 1000000000u * rate / 1000000000u;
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

// A sink's worker pops with this as PopUnless's stop condition, so that a time marker stays at
// the head of the queue until TakeFrontTimeMarker has rebased the sink on it.
inline bool IsTimeMarkerAtFront(FrameQueue<PcmFrame>& queue) {
    ScopedLock lock(queue.GetMutex());
    const PcmFrame* front = queue.Peek(0);
    return front != nullptr && front->IsTimeMarker();
}

// For a sink whose position is the time of a marker waiting at the head of its queue: the worker
// rebases on the marker (`rebase(timestamp)`) while it is still there, then takes it out, so that
// no position read in between is an old one. A flush meanwhile may have put another marker
// there: that one stays for the next turn. False when the head is not a time marker.
template <class Rebase>
bool TakeFrontTimeMarker(FrameQueue<PcmFrame>& queue, Rebase rebase) {
    uint64_t timestamp = 0;
    if (!PeekFrontTimeMarker(queue, timestamp)) return false;
    rebase(timestamp);
    ScopedLock lock(queue.GetMutex());
    const PcmFrame* front = queue.Peek(0);
    if (front != nullptr && front->IsTimeMarker() && front->timestamp == timestamp) queue.TakeFront();
    return true;
}
