// The host's tick interval, measured from the times at which the ticks arrive: the median of
// the last few intervals, so that one late tick (the host held up, a pause in a debugger) does
// not move it. Steps that arrive at the same clock reading (several updates in one tick, or a
// clock that stands) are not ticks of their own.
//
// Threads: the controller's thread only.
#pragma once

#include <cstdint>

class TickInterval {
public:
    // Reads the host clock.
    void OnTick();
    // ns; 0 until two ticks at different times have been seen.
    uint64_t GetInterval() const;

private:
    static constexpr uint32_t kSamples = 5;

    uint64_t m_samples[kSamples] = {};
    uint32_t m_sampleCount = 0;
    uint32_t m_nextSample = 0;
    uint64_t m_lastTimestamp = 0;
    bool m_seenTick = false;
};
