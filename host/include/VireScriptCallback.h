// A script callable held by a host object (a kind-33 member), and how it is called. The object
// model stays free of the interpreter: the binding library of the interpreter in the process
// installs a VireScriptEngine, through which callables are retained, released and called.
// Main thread only.
#pragma once

#include <cstdint>

#include "IRoot.h"
#include "VireApi.h"

class VireScriptCallbackStatus {
public:
    enum Value : int32_t {
        Called = 0,
        NothingToCall = 1,
        CallFailed = 2,  // the callable raised; the script error was cleared
    };
    constexpr VireScriptCallbackStatus(Value value) : m_value(value) {}
    constexpr Value Get() const { return m_value; }
    constexpr bool operator==(Value value) const { return m_value == value; }
    constexpr bool operator!=(Value value) const { return m_value != value; }

private:
    Value m_value;
};

struct VireScriptEngine {
    void (*retain)(void* callable);
    void (*release)(void* callable);
    // Calls the callable with the wrapped subject (None when null) and `count` integers.
    VireScriptCallbackStatus::Value (*invoke)(void* callable, IRoot* subject, const int64_t* values, int32_t count);
};

// Installed by the binding library when its interpreter starts using it; null uninstalls.
VIRE_API void VireSetScriptEngine(const VireScriptEngine* engine);
VIRE_API const VireScriptEngine* VireGetScriptEngine();

class VIRE_API VireScriptCallback {
public:
    VireScriptCallback() = default;
    ~VireScriptCallback() { Clear(); }
    VireScriptCallback(const VireScriptCallback&) = delete;
    VireScriptCallback& operator=(const VireScriptCallback&) = delete;

    bool IsValid() const { return m_callable != nullptr; }
    // Holds `callable` (the interpreter's object; one reference taken) instead of the previous
    // one; null empties the callback.
    void Set(void* callable);
    void Clear() { Set(nullptr); }
    void* GetCallable() const { return m_callable; }

    // Calls with the subject alone, or with the subject and two integers.
    VireScriptCallbackStatus Invoke(IRoot* subject) const;
    VireScriptCallbackStatus Invoke(IRoot* subject, int64_t first, int64_t second) const;

private:
    VireScriptCallbackStatus Call(IRoot* subject, const int64_t* values, int32_t count) const;

    void* m_callable = nullptr;
};
