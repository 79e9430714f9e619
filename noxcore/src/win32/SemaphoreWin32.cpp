// Semaphore on an unnamed auto-reset event: it holds one signal at most, a wait takes it, and
// setting it is one of the few calls a waveOut callback may make (OnDeviceMessage signals a
// Semaphore), so Signal makes no other call and takes no lock: what NoxActivity needs to know
// (a signal pending with nobody resting, the waiters resting and those woken) is one word changed
// by atomic operations alone.
#include <cstdlib>

#include "NoxWaitWin32.h"
#include "Semaphore.h"

namespace {

constexpr uint32_t kPending = 0x80000000u;  // a signal is pending with nobody resting on it
constexpr uint32_t kOneResting = 1u;        // bits 0-14: waiters resting, not woken yet
constexpr uint32_t kRestingMask = 0x7FFFu;
constexpr uint32_t kOneWoken = 1u << 15;    // bits 15-29: waiters woken, not resumed yet
constexpr uint32_t kWokenMask = 0x7FFFu << 15;

// Applies `change` to the word atomically; returns what `change` made of it.
template <class Change>
uint32_t Update(std::atomic<uint32_t>& word, Change change) {
    uint32_t old = word.load();
    uint32_t changed = change(old);
    while (!word.compare_exchange_weak(old, changed)) changed = change(old);
    return changed;
}

}  // namespace

Semaphore::Semaphore() : m_open(true) {
    m_native.handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_native.handle == nullptr) std::abort();
}

Semaphore::~Semaphore() { Close(); }

// A signal pending before the call is taken without resting; otherwise a counted caller rests
// until a Signal wakes it or the time runs out (NoxActivity).
bool Semaphore::WaitFor(uint32_t milliseconds) {
    bool rests = false;
    Update(m_native.state, [&](uint32_t state) {
        rests = NoxActivity::t_counted && !(state & kPending);
        if (state & kPending) return state & ~kPending;
        return rests ? state + kOneResting : state;
    });
    if (rests) NoxActivity::TheState().resting.fetch_add(1);
    const DWORD result = WaitForSingleObject(m_native.handle, milliseconds);
    const bool signalled = result == WAIT_OBJECT_0;
    if (!signalled && result != WAIT_TIMEOUT) {
        NoxReportFailedWait(m_native.reported, "Semaphore", result);
        Sleep(1);  // a caller that waits again on a handle that cannot be waited on does not spin
    }
    if (!rests) {
        // An uncounted waiter woken by a Signal took the signal that Signal marked as pending:
        // left marked, it would let the next counted waiter wait without resting.
        if (signalled) m_native.state.fetch_and(~kPending);
        return signalled;
    }
    bool wokenBySignal = false;
    Update(m_native.state, [&](uint32_t state) {
        wokenBySignal = (state & kWokenMask) != 0;
        if (!wokenBySignal) return state - kOneResting;
        // Timed out just as a Signal woke this waiter: the signal stays for the next wait.
        return (state - kOneWoken) | (signalled ? 0u : kPending);
    });
    if (!wokenBySignal) NoxActivity::RestEnds();
    return signalled;
}

bool Semaphore::Wait() { return WaitFor(INFINITE); }

// A resting waiter is woken (and counted as woken at once); with none, the signal is pending,
// unless a woken waiter has yet to take the one the event holds (the two make one signal).
void Semaphore::Signal() {
    bool wakes = false;
    Update(m_native.state, [&](uint32_t state) {
        wakes = (state & kRestingMask) != 0;
        if (wakes) return state - kOneResting + kOneWoken;
        return (state & kWokenMask) != 0 ? state : state | kPending;
    });
    if (wakes) NoxActivity::RestEnds();
    SetEvent(m_native.handle);
}

// A wait after the close is on no handle at all, which fails, rather than on whatever object the
// system gives the old handle's number next.
void Semaphore::Close() {
    if (!m_open) return;
    m_open = false;
    CloseHandle(m_native.handle);
    m_native.handle = nullptr;
}
