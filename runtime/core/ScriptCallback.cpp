// Script callbacks through the installed script engine.
#include <atomic>

#include "VireScriptCallback.h"

namespace {
// Connects script callables to one process-wide engine pointer, which must be installed before Set
// can take a callable. Set keeps the held callable retained, and both forms of Invoke end in Call,
// which hands it to the engine. Set and Call each load the pointer once, so the null check and the
// use see the same engine.
std::atomic<const VireScriptEngine*> g_engine{nullptr};
}

void VireSetScriptEngine(const VireScriptEngine* engine) { g_engine.store(engine); }
const VireScriptEngine* VireGetScriptEngine() { return g_engine.load(); }

void VireScriptCallback::Set(void* callable) {
    const VireScriptEngine* engine = g_engine.load();
    // Setting the callable already held leaves its reference count untouched.
    if (callable == m_callable) return;
    if (callable != nullptr) {
        if (engine == nullptr) return;  // no interpreter to keep it alive
        engine->retain(callable);
    }
    void* previous = m_callable;
    m_callable = callable;  // before the release, which may run arbitrary script code
    if (previous != nullptr && engine != nullptr) engine->release(previous);
}

VireScriptCallbackStatus VireScriptCallback::Invoke(IRoot* subject) const { return Call(subject, nullptr, 0); }

VireScriptCallbackStatus VireScriptCallback::Invoke(IRoot* subject, int64_t first, int64_t second) const {
    // This array lives only until Call returns.
    const int64_t values[2] = {first, second};
    return Call(subject, values, 2);
}

VireScriptCallbackStatus VireScriptCallback::Call(IRoot* subject, const int64_t* values, int32_t count) const {
    const VireScriptEngine* engine = g_engine.load();
    // An empty callback or an absent engine is reported as a status, so callers may invoke without
    // checking first.
    if (m_callable == nullptr || engine == nullptr) return VireScriptCallbackStatus::NothingToCall;
    return engine->invoke(m_callable, subject, values, count);
}
