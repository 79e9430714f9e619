#include "Stopwatch.h"

#include "VireTime.h"

namespace {
int64_t Now() { return static_cast<int64_t>(NoxGetTimestamp()); }

// Ticks from `start` to now; a clock that went back gives none rather than a negative span.
int64_t TicksSince(int64_t start) {
    const int64_t now = Now();
    return now > start ? now - start : 0;
}
}  // namespace

void Stopwatch::Start() {
    m_started = true;
    m_start = Now();
    m_frequency = static_cast<int64_t>(NoxGetTimestampFrequency());
    m_accumulated = 0;
}

void Stopwatch::Pause() {
    if (m_pauseDepth == 0) m_accumulated += TicksSince(m_start);
    m_pauseDepth += 1;
}

void Stopwatch::Resume() {
    m_pauseDepth -= 1;
    if (m_pauseDepth == 0) m_start = Now();
}

uint64_t Stopwatch::GetElapsed() const {
    if (!m_started || m_frequency <= 0) return 0;
    int64_t ticks = m_accumulated;
    if (m_pauseDepth <= 0) ticks += TicksSince(m_start);
    return (static_cast<uint64_t>(ticks) * 1000000u) / static_cast<uint64_t>(m_frequency) * 1000u;
}
