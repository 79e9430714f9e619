// A test's hold on noxcore's starter thread. Its own header: NoxThread.h brings the system's
// headers in, which the tests of the host-object adapters must not see.
#pragma once

#include <atomic>
#include <cstdint>

#include "NoxThread.h"
#include "Semaphore.h"

namespace TestSupport {

// Holds noxcore's starter thread (in the refused handler of a thread of its own) from
// construction until Release, so that the threads started meanwhile wait to be made. A guard
// lets it go after `guardMs` (a call that waited for the starter would hang otherwise), and
// says so.
class HeldStarter {
public:
    explicit HeldStarter(uint32_t guardMs = 30000) : m_guardMs(guardMs) {
        NoxThread::RefuseNextStarts(1);
        m_started = m_thread.StartDeferred(&HeldStarter::NeverRuns, this, &HeldStarter::Hold);
        if (m_started) m_holding.Wait();
    }
    ~HeldStarter() {
        Release();
        m_thread.Join();
    }
    HeldStarter(const HeldStarter&) = delete;
    HeldStarter& operator=(const HeldStarter&) = delete;

    bool Holds() const { return m_started; }
    bool GaveUp() const { return m_gaveUp.load(); }
    void Release() { m_release.Signal(); }

private:
    void NeverRuns() {}
    void Hold() {
        m_holding.Signal();
        m_gaveUp.store(!m_release.WaitFor(m_guardMs));
    }

    const uint32_t m_guardMs;
    Semaphore m_holding;
    Semaphore m_release;
    NoxThread m_thread;
    bool m_started = false;
    std::atomic<bool> m_gaveUp{false};
};

}  // namespace TestSupport
