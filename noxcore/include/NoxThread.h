// A worker thread running a member function of its owner. A thread object is joinable from a
// successful Start until Join; destroying or overwriting a joinable one ends the process,
// so owners tell their workers to stop and Join them in their destructors.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "NOXMemory.h"
#include "NoxActivity.h"
#include "NoxPlatform.h"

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

    // Runs (object->*method)() on a new thread. False when the parameter record cannot be
    // allocated or the thread cannot be created; the object is then not joinable.
    template <class C>
    bool Start(void (C::*method)(), C* object) {
        if (IsJoinable()) std::terminate();
        void* storage = NOXMallocWithTracking(sizeof(Params<C>), "NoxThread::params", __FILE__, __LINE__);
        if (storage == nullptr) return false;
        auto* params = new (storage) Params<C>(method, object);
        NoxActivity::ThreadStarting();
        if (StartNative(params)) return true;
        NoxActivity::ThreadEnded();
        NOXFreeWithTracking(storage);
        return false;
    }

    bool IsJoinable() const { return m_joinable; }
    // Waits for the thread to end. False when the wait failed (reported by noxcore); the thread
    // may then still run, and the object stays joinable.
    bool Join();
    uint32_t GetId() const { return m_id; }

    // The parameter record: the thread runs it and then frees it.
    struct ParamsBase {
        void (*run)(ParamsBase*);
    };
    // The body of a new thread, counted by NoxActivity until it ends (the backends' entry).
    static void RunCounted(ParamsBase* params) {
        NoxActivity::ThisThreadIsCounted();
        params->run(params);
        NOXFreeWithTracking(params);
        NoxActivity::ThreadEnded();
    }

private:
    template <class C>
    struct Params : ParamsBase {
        Params(void (C::*m)(), C* o) : method(m), object(o) { run = &Run; }
        static void Run(ParamsBase* base) {
            auto* self = static_cast<Params*>(base);
            (self->object->*self->method)();
        }
        void (C::*method)();
        C* object;
    };

    bool StartNative(ParamsBase* params);
    void TakeFrom(NoxThread& other) {
        m_native = other.m_native;
        m_id = other.m_id;
        m_joinable = other.m_joinable;
        other.m_joinable = false;
        other.m_id = 0;
    }

    NoxNative::Thread m_native{};
    uint32_t m_id = 0;
    bool m_joinable = false;
};
