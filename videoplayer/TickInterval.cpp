#include "TickInterval.h"

#include <algorithm>

#include "VireTime.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000;

// In two steps, so that no interval overflows 64 bits on its way to nanoseconds.
uint64_t TicksToNs(uint64_t ticks, uint64_t frequency) {
    return ticks / frequency * kNsPerSecond + ticks % frequency * kNsPerSecond / frequency;
}

}  // namespace

void TickInterval::OnTick() {
    const uint64_t now = NoxGetTimestamp();
    const uint64_t frequency = NoxGetTimestampFrequency();
    // The first tick, or a clock set back: measuring starts again from here.
    if (!m_seenTick || now < m_lastTimestamp || frequency == 0) {
        m_seenTick = true;
        m_lastTimestamp = now;
        return;
    }
    if (now == m_lastTimestamp) return;
    m_samples[m_nextSample] = TicksToNs(now - m_lastTimestamp, frequency);
    m_nextSample = (m_nextSample + 1) % kSamples;
    m_sampleCount = std::min(m_sampleCount + 1, kSamples);
    m_lastTimestamp = now;
}

uint64_t TickInterval::GetInterval() const {
    if (m_sampleCount == 0) return 0;
    uint64_t sorted[kSamples];
    for (uint32_t i = 0; i < m_sampleCount; ++i) {
        uint32_t at = i;
        for (; at > 0 && sorted[at - 1] > m_samples[i]; --at) sorted[at] = sorted[at - 1];
        sorted[at] = m_samples[i];
    }
    return sorted[m_sampleCount / 2];
}
