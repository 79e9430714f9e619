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
    kJoinQueued,   // running, on the starter's list of threads to join
    kBeingJoined,  // taken off that list by the starter, which is joining it
    kJoined,       // joined by the starter
    kOwnerJoins,   // claimed by its owner's Join, which joins it itself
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

    void QueueStart(NoxThread::Record* record) {
        {
            ScopedLock lock(m_mutex);
            Append(m_starts, record, kQueued);
        }
        m_wake.Signal();
    }

    // A thread still being made (its body may get here before the starter has seen it made) is
    // joined once it is.
    // A thread its owner has claimed to join (kOwnerJoins) is left to it.
    void QueueJoin(NoxThread::Record* record) {
        {
            ScopedLock lock(m_mutex);
            int state = record->state.load();
            if (state == kBeingMade) record->joinWhenMade = true;
            if (state != kRunning || !record->state.compare_exchange_strong(state, kJoinQueued)) return;
            Append(m_joins, record, kJoinQueued);
        }
        m_wake.Signal();
    }

    // For the owner's Join. Once it returns, the starter no longer touches the record, and its
    // state is final: a queued start is taken back, a thread running or queued to be joined is
    // claimed by the owner (kOwnerJoins), and a record the starter is working on is waited for.
    // The starter signals under its lock: once the lock is had again after the signal, it is
    // done with the record.
    int Settle(NoxThread::Record* record) {
        m_mutex.Lock();
        int state = record->state.load();
        while (state == kBeingMade || state == kBeingJoined) {
            record->joinerWaits = true;
            m_mutex.Unlock();
            record->settled.Wait();
            m_mutex.Lock();
            state = record->state.load();
        }
        if (state == kQueued) Unlink(m_starts, record);
        if (state == kJoinQueued) Unlink(m_joins, record);
        if (state == kQueued) state = kTakenBack;
        if (state == kJoinQueued || state == kRunning) state = kOwnerJoins;
        record->state.store(state);
        m_mutex.Unlock();
        return state;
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

    // Threads are made before others are joined: a start is what someone waits for.
    void Loop() {
        for (;;) {
            m_wake.Wait();
            for (;;) {
                if (NoxThread::Record* record = TakeFirst(m_starts, kBeingMade)) {
                    MakeOrRefuse(record);
                } else if (NoxThread::Record* ended = TakeFirst(m_joins, kBeingJoined)) {
                    JoinEnded(ended);
                } else {
                    break;
                }
            }
        }
    }

    // A record list: appended at its end, taken from its front.
    struct List {
        NoxThread::Record* first = nullptr;
        NoxThread::Record* last = nullptr;
    };

    // Under m_mutex.
    static void Append(List& list, NoxThread::Record* record, int state) {
        record->state.store(state);
        record->next = nullptr;
        (list.last != nullptr ? list.last->next : list.first) = record;
        list.last = record;
    }

    NoxThread::Record* TakeFirst(List& list, int state) {
        ScopedLock lock(m_mutex);
        NoxThread::Record* record = list.first;
        if (record == nullptr) return nullptr;
        Unlink(list, record);
        record->state.store(state);
        return record;
    }

    // A wait that fails leaves the thread to its owner's Join.
    void JoinEnded(NoxThread::Record* record) {
        const bool joined = NoxThread::JoinNative(record);
        Settled(record, joined ? kJoined : kRunning);
    }

    // A refused thread's handler runs before its joiner may go on, and before the thread stops
    // counting as busy, so that whoever sees it settled sees what the handler did.
    void MakeOrRefuse(NoxThread::Record* record) {
        const bool made = MakeThread(record);
        if (!made) {
            record->Refused();
            NoxActivity::ThreadEnded();
        }
        Settled(record, made ? kRunning : kRefused);
    }

    // A thread made while its join was asked for goes on the list of those to join.
    void Settled(NoxThread::Record* record, int state) {
        ScopedLock lock(m_mutex);
        if (record->joinerWaits) record->settled.Signal();
        record->joinerWaits = false;
        if (state == kRunning && record->joinWhenMade) {
            record->joinWhenMade = false;
            Append(m_joins, record, kJoinQueued);  // the loop looks at the lists again before it waits
            return;
        }
        // The last touch: a joiner that reads it without the lock may free the record next.
        record->state.store(state);
    }

    static void Unlink(List& list, NoxThread::Record* record) {
        NoxThread::Record* previous = nullptr;
        for (NoxThread::Record* at = list.first; at != nullptr; previous = at, at = at->next) {
            if (at != record) continue;
            (previous != nullptr ? previous->next : list.first) = at->next;
            if (list.last == at) list.last = previous;
            at->next = nullptr;
            return;
        }
    }

    NoxMutex m_mutex{0, "NoxThreadStarter", "m_mutex"};
    Semaphore m_wake;  // records were queued
    List m_starts;     // threads to make
    List m_joins;      // threads to join
    LoopRecord m_loop;
};

}  // namespace

void NoxThread::RefuseNextStarts(uint32_t count) { g_refusals.store(count); }

uint32_t NoxThread::RefusalsLeft() { return g_refusals.load(); }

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
        starter->QueueStart(record);
        return;
    }
    record->state.store(kRunning);
    if (MakeThread(record)) return;
    record->state.store(kRefused);
    record->Refused();
    NoxActivity::ThreadEnded();
}

void NoxThread::JoinSoon() {
    if (!IsJoinable()) return;
    if (Starter* starter = Starter::Instance()) starter->QueueJoin(m_record);
}

bool NoxThread::HasEnded() const {
    if (!IsJoinable()) return false;
    const int state = m_record->state.load();
    return state == kJoined || state == kRefused;
}

// A running thread is claimed first, so that its own JoinSoon no longer hands it to the starter
// (which exists for any other state that is not final).
bool NoxThread::Join() {
    if (!IsJoinable()) return true;
    int state = m_record->state.load();
    if (state == kRunning && m_record->state.compare_exchange_strong(state, kOwnerJoins)) state = kOwnerJoins;
    if (state != kOwnerJoins && state != kRefused && state != kJoined) state = Starter::Instance()->Settle(m_record);
    if (state == kTakenBack) NoxActivity::ThreadEnded();
    if (state == kOwnerJoins && !JoinNative(m_record)) return false;
    FreeRecord(m_record);
    m_record = nullptr;
    m_id = 0;
    return true;
}

void NoxThread::FreeRecord(Record* record) {
    record->~Record();
    NOXFreeWithTracking(record);
}
