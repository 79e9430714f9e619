// A pausable elapsed-time counter on host timestamps, with nesting pauses. It reads the clock
// only in Start, Pause, Resume and a running GetElapsed. Resolution: one microsecond.
#pragma once

#include <cstdint>

class Stopwatch {
public:
    // Elapsed back to 0; the pause depth is kept, so a paused stopwatch stays paused.
    void Start();
    void Pause();
    void Resume();
    uint64_t GetElapsed() const;  // ns; 0 when never started
    bool IsPaused() const { return m_pauseDepth > 0; }
    int32_t GetPauseDepth() const { return m_pauseDepth; }

private:
    int64_t m_start = 0;
    int64_t m_frequency = 0;
    int64_t m_accumulated = 0;
    bool m_started = false;
    int32_t m_pauseDepth = 0;
};
