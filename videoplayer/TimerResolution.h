// TimerResolution: while held, the system's timer runs at 1 ms (timeBeginPeriod(1) on Windows),
// so that the workers' short sleeps (a seek the stream cannot carry out retried every 1 ms, the
// silent clock's waits of up to 5 ms) last what they ask for instead of a default timer tick
// of about 15.6 ms. A player holds it while it plays; every timeBeginPeriod is matched by one
// timeEndPeriod (at the latest when the holder goes). Elsewhere it only counts its holders.
// Main thread.
#pragma once

#include <cstdint>

class TimerResolution {
public:
    TimerResolution() = default;
    ~TimerResolution() { Hold(false); }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

    void Hold(bool on);
    bool IsHeld() const { return m_held; }
    // The holders in the process: how many timeBeginPeriod calls wait for their timeEndPeriod.
    static int32_t Holders();

private:
    bool m_held = false;
};
