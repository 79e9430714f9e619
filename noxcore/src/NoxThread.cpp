// NoxThread's starts and joins, and the starter thread that makes the deferred ones. The backends
// make the system's calls (CreateNative, JoinNative, LowerCurrentThreadPriority).
#include "NoxThread.h"

#include <atomic>
#include <new>

#include "NoxMutex.h"

namespace {

// Where a record stands. A joinable thread object's record is in one of the first three.
enum RecordState : int {
    kRunning = 0,  // its thread was made
    kQueued,       // on the starter's list
    kBeingMade,    // taken off the list by the starter, which is making its thread
    kRefused,      // the system refused its thread; the refused handler has run
    kTakenBack,    // joined before the starter got to it: its thread is never made
};

std::atomic<uint32_t> g_nextId{1};
std::atomic<uint32_t> g_refusals{0};

bool TakeRefusal() {
    uint32_t left = g_refusals.load();
    while (left > 0 && !g_refusals.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

bool MakeThread(NoxThread::Record* record) { return !TakeRefusal() && NoxThread::CreateNative(record); }

// One per process, never destroyed: its thread waits for records for as long as the process
// lives. It is a counted thread (NoxActivity), busy while it makes a thread.
class Starter {
public:
    // Null when its own thread could not be made (deferred starts are then made by the caller).
    static Starter* Instance() {
        static Starter* const starter = Make();
        return starter;
    }

    void Queue(NoxThread::Record* record) {
        {
            ScopedLock lock(m_mutex);
            record->state.store(kQueued);
            record->next = nullptr;
            (m_last != nullptr ? m_last->next : m_first) = record;
            m_last = record;
        }
        m_wake.Signal();
    }

    // Once it returns, the starter no longer touches the record, and its state is final: a
    // queued record is taken back, one being made is waited for.
    int Settle(NoxThread::Record* record) {
        ScopedLock lock(m_mutex);
        if (record->state.load() == kQueued) {
            Unlink(record);
            record->state.store(kTakenBack);
            return kTakenBack;
        }
        if (record->state.load() != kBeingMade) return record->state.load();
        record->joinerWaits = true;
        lock.Unlock();
        record->settled.Wait();
        // The starter signals under its lock: once the lock is had again, it is done with the record.
        ScopedLock after(m_mutex);
        return record->state.load();
    }

private:
    struct LoopRecord final : NoxThread::Record {
        explicit LoopRecord(Starter* s) : starter(s) {}
        void Run() override { starter->Loop(); }
        void Refused() override {}
        Starter* starter;
    };

    Starter() : m_loop(this) {}

    static Starter* Make() {
        auto* starter = new (std::nothrow) Starter;
        if (starter == nullptr) return nullptr;
        NoxActivity::ThreadStarting();
        if (NoxThread::CreateNative(&starter->m_loop)) return starter;
        NoxActivity::ThreadEnded();
        delete starter;
        return nullptr;
    }

    void Loop() {
        for (;;) {
            m_wake.Wait();
            while (NoxThread::Record* record = TakeFirst()) MakeOrRefuse(record);
        }
    }

    NoxThread::Record* TakeFirst() {
        ScopedLock lock(m_mutex);
        NoxThread::Record* record = m_first;
        if (record == nullptr) return nullptr;
        Unlink(record);
        record->state.store(kBeingMade);
        return record;
    }

    // A refused thread's handler runs before its joiner may go on, and before the thread stops
    // counting as busy, so that whoever sees it settled sees what the handler did.
    void MakeOrRefuse(NoxThread::Record* record) {
        const bool made = MakeThread(record);
        if (!made) {
            record->Refused();
            NoxActivity::ThreadEnded();
        }
        ScopedLock lock(m_mutex);
        if (record->joinerWaits) record->settled.Signal();
        // The last touch: a joiner that reads it without the lock may free the record next.
        record->state.store(made ? kRunning : kRefused);
    }

    void Unlink(NoxThread::Record* record) {
        NoxThread::Record* previous = nullptr;
        for (NoxThread::Record* at = m_first; at != nullptr; previous = at, at = at->next) {
            if (at != record) continue;
            (previous != nullptr ? previous->next : m_first) = at->next;
            if (m_last == at) m_last = previous;
            at->next = nullptr;
            return;
        }
    }

    NoxMutex m_mutex{0, "NoxThreadStarter", "m_mutex"};
    Semaphore m_wake;  // records were queued
    NoxThread::Record* m_first = nullptr;
    NoxThread::Record* m_last = nullptr;
    LoopRecord m_loop;
};

}  // namespace

void NoxThread::RefuseNextStarts(uint32_t count) { g_refusals.store(count); }

bool NoxThread::StartNow(Record* record) {
    if (IsJoinable()) std::terminate();
    record->state.store(kRunning);
    NoxActivity::ThreadStarting();
    if (!MakeThread(record)) {
        NoxActivity::ThreadEnded();
        FreeRecord(record);
        return false;
    }
    m_record = record;
    m_id = g_nextId.fetch_add(1);
    return true;
}

// Without a starter the thread is made here; one the system refuses is then handled as the
// starter would, its record kept until Join.
void NoxThread::QueueForStarter(Record* record) {
    if (IsJoinable()) std::terminate();
    m_record = record;
    m_id = g_nextId.fetch_add(1);
    NoxActivity::ThreadStarting();
    if (Starter* starter = Starter::Instance()) {
        starter->Queue(record);
        return;
    }
    record->state.store(kRunning);
    if (MakeThread(record)) return;
    record->state.store(kRefused);
    record->Refused();
    NoxActivity::ThreadEnded();
}

bool NoxThread::Join() {
    if (!IsJoinable()) return true;
    int state = m_record->state.load();
    if (state == kQueued || state == kBeingMade) state = Starter::Instance()->Settle(m_record);
    if (state == kTakenBack) NoxActivity::ThreadEnded();
    if (state == kRunning && !JoinNative(m_record)) return false;
    FreeRecord(m_record);
    m_record = nullptr;
    m_id = 0;
    return true;
}

void NoxThread::FreeRecord(Record* record) {
    record->~Record();
    NOXFreeWithTracking(record);
}
