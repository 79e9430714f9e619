/*
 * Turns each holder's on and off transitions into one timeBeginPeriod or timeEndPeriod call on
 * Windows and keeps a process-wide count.
 */
#include "TimerResolution.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#include <timeapi.h>
#endif

namespace {

#if defined(_WIN32)
constexpr unsigned kPeriodMs = 1;
#endif

std::atomic<int32_t> g_holders{0};

}  // namespace

void TimerResolution::Hold(bool on) {
    // Repeated requests stop here, keeping calls and count paired.
    if (on == m_held) return;
    m_held = on;
    if (on) {
        g_holders.fetch_add(1);
#if defined(_WIN32)
        timeBeginPeriod(kPeriodMs);
#endif
    } else {
#if defined(_WIN32)
        timeEndPeriod(kPeriodMs);
#endif
        g_holders.fetch_sub(1);
    }
}

int32_t TimerResolution::Holders() { return g_holders.load(); }
