// Plays audio nowhere, at its own pace on the runtime clock: what an audio sink uses when it has
// no device, so that its position still advances as if the samples were heard. Samples handed
// over are "heard" one after the other at the sample rate; a clock that has run dry waits for
// the next samples, and a paused one holds its position. Not thread-safe: its owner guards it.
#pragma once

#include <cstdint>

#include "Stopwatch.h"

class SilentAudioClock {
public:
    // Nothing queued beyond `heard` samples counted as heard already (where a device that
    // failed stood); paused or running.
    void Open(uint32_t sampleRate, bool paused, uint64_t heard = 0);
    // More samples to hear after those queued; a clock that had run dry starts them now.
    void Queue(uint64_t samples);
    uint64_t GetHeard() const;  // samples heard by now, at most those queued
    uint64_t GetQueued() const { return m_queued; }
    void Pause() { m_clock.Pause(); }
    void Resume() { m_clock.Resume(); }

private:
    Stopwatch m_clock;        // time since the current stretch of samples began
    uint32_t m_sampleRate = 0;
    uint64_t m_heardBefore = 0;  // samples heard before the current stretch
    uint64_t m_queued = 0;
};
