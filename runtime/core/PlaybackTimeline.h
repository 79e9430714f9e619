// One stretch of continuous playback at a fixed rate on the runtime clock, as the simulated
// audio outputs use it: a device that has something to play plays from the moment the stretch
// begins, at `rate` units (samples, frames) per second, until it runs dry or is paused.
#pragma once

#include <cstdint>

#include "VireRuntimeControl.h"

namespace VireRuntime {

class PlaybackTimeline {
public:
    explicit PlaybackTimeline(uint32_t rate) : m_rate(rate) {}

    bool IsRunning() const { return m_running; }
    // Playback resumes at `nowTicks` with `played` units played before.
    void Begin(uint64_t nowTicks, uint64_t played) {
        m_running = true;
        m_anchorTicks = nowTicks;
        m_anchorUnits = played;
    }
    void End() { m_running = false; }

    // The units played by `nowTicks` if nothing runs dry (a clock set back counts as no time).
    uint64_t PlayedBy(uint64_t nowTicks) const {
        if (!m_running || nowTicks <= m_anchorTicks) return m_anchorUnits;
        uint64_t ticks = nowTicks - m_anchorTicks;
        return m_anchorUnits + ticks / kTicksPerSecond * m_rate + ticks % kTicksPerSecond * m_rate / kTicksPerSecond;
    }
    // The first clock reading at which PlayedBy reaches `units` (units beyond the anchor).
    uint64_t TicksWhen(uint64_t units) const {
        if (units <= m_anchorUnits || m_rate == 0) return m_anchorTicks;
        uint64_t ahead = units - m_anchorUnits;
        uint64_t whole = ahead / m_rate * kTicksPerSecond;
        uint64_t part = (ahead % m_rate * kTicksPerSecond + m_rate - 1) / m_rate;
        return m_anchorTicks + whole + part;
    }

private:
    uint32_t m_rate;
    bool m_running = false;
    uint64_t m_anchorTicks = 0;
    uint64_t m_anchorUnits = 0;
};

}  // namespace VireRuntime
