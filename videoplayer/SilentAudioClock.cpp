/*
 * Derives a playback position from elapsed time, capped at the samples queued.
 */
#include "SilentAudioClock.h"

namespace {

uint64_t SamplesIn(uint64_t ns, uint32_t rate) {
    // Whole seconds are split off to keep the product from overflowing: 1.5 s at 48,000 gives
    // 48,000 + 24,000 = 72,000.
    return ns / 1000000000u * rate + ns % 1000000000u * rate / 1000000000u;
}

}  // namespace

void SilentAudioClock::Open(uint32_t sampleRate, bool paused, uint64_t heard) {
    m_clock = Stopwatch();
    m_clock.Start();
    if (paused) m_clock.Pause();
    m_sampleRate = sampleRate;
    m_heardBefore = heard;
    m_queued = heard;
}

void SilentAudioClock::Queue(uint64_t samples) {
    // Without this restart, time spent dry would count as hearing the new samples.
    if (GetHeard() >= m_queued) {
        m_heardBefore = m_queued;
        m_clock.Start();  // elapsed back to 0; a paused clock stays paused
    }
    m_queued += samples;
}

uint64_t SilentAudioClock::GetHeard() const {
    if (m_sampleRate == 0) return m_queued;  // audio without a rate has no length
    uint64_t heard = m_heardBefore + SamplesIn(m_clock.GetElapsed(), m_sampleRate);
    return heard < m_queued ? heard : m_queued;
}
