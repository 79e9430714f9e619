// A worker thread running a member function of its owner. A thread object is joinable from a
// successful Start until Join; destroying or overwriting a joinable one ends the process,
// so owners tell their workers to stop and Join them in their destructors.
//
// Making a thread maps its stack, which waits for the process's memory map; while other threads
// fault their buffers in, that wait takes milliseconds. StartDeferred leaves it to noxcore's
// starter thread (one per process, made by the first deferred start), so that the host's main
// thread never waits there: the call only queues the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>

#include "NOXMemory.h"
#include "NoxActivity.h"
#include "NoxPlatform.h"
#include "Semaphore.h"

// How a worker competes with the host's own threads for the cores. BelowNormal is for the heavy
// picture work (decoding, conversion): when the cores are all busy, the host's tick runs first
// and the pictures, not the host, wait. On Linux the thread's nice value goes up (the threads it
// starts inherit it); on Windows it runs at THREAD_PRIORITY_BELOW_NORMAL.
enum class NoxThreadPriority { Normal, BelowNormal };

class NoxThread {
public:
    NoxThread() = default;
    ~NoxThread() {
        if (IsJoinable()) std::terminate();
    }
    NoxThread(const NoxThread&) = delete;
    NoxThread& operator=(const NoxThread&) = delete;
    NoxThread(NoxThread&& other) noexcept { TakeFrom(other); }
    NoxThread& operator=(NoxThread&& other) noexcept {
        if (IsJoinable()) std::terminate();
        TakeFrom(other);
        return *this;
    }

    // Runs (object->*method)() on a new thread at that priority, made before the call returns.
    // False when the thread's record cannot be allocated or the thread cannot be created; the
    // object is then not joinable.
    template <class C>
    bool Start(void (C::*method)(), C* object, NoxThreadPriority priority = NoxThreadPriority::Normal) {
        Record* record = MakeRecord<C>(method, object, nullptr, priority);
        return record != nullptr && StartNow(record);
    }

    // Runs (object->*method)() on a thread that the starter thread makes soon after; the object
    // is joinable from here on. False only when the thread's record cannot be allocated. When the
    // system refuses the thread, (object->*refused)() runs on the starter thread instead, and the
    // method never runs; `refused` must not take a lock that the owner holds while it joins.
    // A Join before the thread is made takes it off the starter's list: the method never runs.
    template <class C>
    bool StartDeferred(void (C::*method)(), C* object, void (C::*refused)(),
                       NoxThreadPriority priority = NoxThreadPriority::Normal) {
        Record* record = MakeRecord(method, object, refused, priority);
        if (record == nullptr) return false;
        QueueForStarter(record);
        return true;
    }

    bool IsJoinable() const { return m_record != nullptr; }
    // Waits for the thread to end (for one being made by the starter, until it is made first).
    // False when the wait failed (reported by noxcore); the thread may then still run, and the
    // object stays joinable.
    bool Join();
    // For a thread about to end (its body may call it last thing): the starter thread waits for
    // its end and frees its stack (which may wait for the process's memory map), not the owner.
    // The object stays joinable; Join, still needed, returns at once once HasEnded (before, it
    // claims the thread and joins it itself). Nothing happens for a thread not made yet or
    // refused, nor once its owner's Join has claimed it.
    void JoinSoon();
    // Join would not wait: the starter has joined the thread, or the system refused it.
    bool HasEnded() const;
    // A number unique to this start, 0 when not joinable.
    uint32_t GetId() const { return m_id; }

    // For tests: the next `count` threads the system is asked for are refused, as when it has
    // no resources left.
    static void RefuseNextStarts(uint32_t count);
    static uint32_t RefusalsLeft();

    // What a started thread runs, shared by its owner, the starter thread and the thread itself.
    // The owner frees it at Join.
    struct Record {
        virtual ~Record() = default;
        virtual void Run() = 0;
        virtual void Refused() = 0;

        NoxThreadPriority priority = NoxThreadPriority::Normal;
        NoxNative::Thread native{};
        // Changed under the starter's lock, but for the owner's claim of a running thread (a
        // compare-and-swap) and for a thread made by Start; read without the lock.
        std::atomic<int> state{0};
        bool joinerWaits = false;   // under the starter's lock
        bool joinWhenMade = false;  // under the starter's lock
        Record* next = nullptr;
        Semaphore settled;  // signalled once the starter has settled a record a joiner waits for
    };
    // The body of a new thread, counted by NoxActivity until it ends (the backends' entry).
    static void RunCounted(Record* record) {
        NoxActivity::ThisThreadIsCounted();
        if (record->priority == NoxThreadPriority::BelowNormal) LowerCurrentThreadPriority();
        record->Run();
        NoxActivity::ThreadEnded();
    }
    // The system's calls (the backends): make the record's thread (false when the system
    // refuses one), and wait for its end (false when the wait failed).
    static bool CreateNative(Record* record);
    static bool JoinNative(Record* record);

private:
    template <class C>
    struct MethodRecord final : Record {
        MethodRecord(void (C::*m)(), void (C::*r)(), C* o) : method(m), refused(r), object(o) {}
        void Run() override { (object->*method)(); }
        void Refused() override {
            if (refused != nullptr) (object->*refused)();
        }
        void (C::*method)();
        void (C::*refused)();
        C* object;
    };

    template <class C>
    static Record* MakeRecord(void (C::*method)(), C* object, void (C::*refused)(), NoxThreadPriority priority) {
        void* storage = NOXMallocWithTracking(sizeof(MethodRecord<C>), "NoxThread::params", __FILE__, __LINE__);
        if (storage == nullptr) return nullptr;
        Record* record = new (storage) MethodRecord<C>(method, refused, object);
        record->priority = priority;
        return record;
    }
    bool StartNow(Record* record);
    void QueueForStarter(Record* record);
    static void FreeRecord(Record* record);
    // Best effort: a thread that may not lower itself (a process already at the lowest
    // priority) runs on as it is.
    static void LowerCurrentThreadPriority();
    void TakeFrom(NoxThread& other) {
        m_record = other.m_record;
        m_id = other.m_id;
        other.m_record = nullptr;
        other.m_id = 0;
    }

    Record* m_record = nullptr;
    uint32_t m_id = 0;
};
