// How host objects reach this interpreter: retaining, releasing and calling the callables that
// VireScriptCallback members hold, and cycle collection over them. Calls take the interpreter
// lock themselves, so a tick driven from outside the interpreter can still call back.
#include <algorithm>
#include <vector>

#include "BindingInternal.h"
#include "VireDiagnostics.h"
#include "VireScriptCallback.h"

namespace {

// After interpreter shutdown nothing can be released or called any more; what is left is left.
class InterpreterLock {
public:
    InterpreterLock() : m_live(Py_IsInitialized() != 0) {
        if (m_live) m_state = PyGILState_Ensure();
    }
    ~InterpreterLock() {
        if (m_live) PyGILState_Release(m_state);
    }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
    bool IsLive() const { return m_live; }

private:
    bool m_live;
    PyGILState_STATE m_state{};
};

// The exception types each held callable has raised so far, so that each is printed once. An
// entry lives while callbacks hold its callable (its holds count their Retain calls).
struct RaisedTypes {
    PyObject* callable;
    int holds;
    std::vector<PyObject*> types;  // one reference each
};

std::vector<RaisedTypes>& Raised() {
    static std::vector<RaisedTypes> raised;
    return raised;
}

std::vector<RaisedTypes>::iterator FindRaised(PyObject* callable) {
    std::vector<RaisedTypes>& raised = Raised();
    return std::find_if(raised.begin(), raised.end(), [&](const RaisedTypes& r) { return r.callable == callable; });
}

void Retain(void* callable) {
    InterpreterLock lock;
    if (!lock.IsLive()) return;
    auto* object = static_cast<PyObject*>(callable);
    Py_INCREF(object);
    auto found = FindRaised(object);
    if (found != Raised().end())
        found->holds += 1;
    else
        Raised().push_back(RaisedTypes{object, 1, {}});
}

void Release(void* callable) {
    InterpreterLock lock;
    if (!lock.IsLive()) return;
    auto* object = static_cast<PyObject*>(callable);
    auto found = FindRaised(object);
    if (found != Raised().end() && --found->holds == 0) {
        std::vector<PyObject*> types = std::move(found->types);
        Raised().erase(found);
        for (PyObject* type : types) Py_DECREF(type);
    }
    Py_DECREF(object);
}

// True the first time `callable` raises an exception of `type` (a callable no callback holds
// any more counts as new).
bool IsFirstRaise(PyObject* callable, PyObject* type) {
    auto found = FindRaised(callable);
    if (found == Raised().end() || type == nullptr) return true;
    if (std::find(found->types.begin(), found->types.end(), type) != found->types.end()) return false;
    Py_INCREF(type);
    found->types.push_back(type);
    return true;
}

// As the interpreter reports an exception it cannot raise: where it was ignored, then the
// exception and its traceback, on the script's stderr.
void PrintIgnored(PyObject* callable, PyObject* type, PyObject* value, PyObject* traceback) {
    PyObject* where = PyObject_Repr(callable);
    const char* text = where ? VirePy_StringAsUtf8(where) : nullptr;
    if (text == nullptr) PyErr_Clear();
    PySys_WriteStderr("Exception ignored in: %.900s\n", text ? text : "a callback");
    Py_XDECREF(where);
    PyErr_Display(type, value, traceback);
    PyErr_Clear();
}

// A KeyboardInterrupt or SystemExit from a callback: kept for the script whose tick ran it (the
// first of a tick; a later one is dropped), so that Ctrl-C and exit are not lost in a callback.
struct PendingExit {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

PendingExit& ThePendingExit() {
    static PendingExit pending;
    return pending;
}

bool IsExitRequest(PyObject* type) {
    return type != nullptr && (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
                               PyErr_GivenExceptionMatches(type, PyExc_SystemExit));
}

// Keeps the exception (its references) when none is kept yet; false when one is.
bool KeepExitRequest(PyObject* type, PyObject* value, PyObject* traceback) {
    PendingExit& pending = ThePendingExit();
    if (pending.type != nullptr) return false;
    pending = PendingExit{type, value, traceback};
    return true;
}

// The exception a callback raised goes to the log (facility "vire", channel "Script"). A
// KeyboardInterrupt or SystemExit is kept for the tick's caller; any other exception goes, the
// first time the callable raises its type, to stderr, and is cleared: it never reaches the host.
void ReportAndClearError(PyObject* callable) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const bool exitRequest = IsExitRequest(type);
    if (!exitRequest && IsFirstRaise(callable, type)) PrintIgnored(callable, type, value, traceback);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* message = text ? VirePy_StringAsUtf8(text) : nullptr;
    PyErr_Clear();
    const char* typeName = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "exception";
    NOX::LogFuncChannel(NOX::LogChannel{"vire", "Script"}, 1, 0, "callback raised %s: %s", typeName,
                        message ? message : "");
    Py_XDECREF(text);
    if (exitRequest && KeepExitRequest(type, value, traceback)) return;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

VireScriptCallbackStatus::Value Invoke(void* callable, IRoot* subject, const int64_t* values, int32_t count) {
    InterpreterLock lock;
    if (!lock.IsLive()) return VireScriptCallbackStatus::NothingToCall;
    auto* function = static_cast<PyObject*>(callable);
    Py_INCREF(function);  // the callback may replace itself while it runs
    PyObject* arguments[3] = {VireWrapObjectForPython(subject), nullptr, nullptr};
    bool built = arguments[0] != nullptr;
    for (int32_t i = 0; i < count && i < 2 && built; ++i) {
        arguments[1 + i] = VirePy_IntFromLong(static_cast<long>(values[i]));
        built = arguments[1 + i] != nullptr;
    }
    PyObject* result = nullptr;
    if (built)
        result = count >= 2 ? PyObject_CallFunctionObjArgs(function, arguments[0], arguments[1], arguments[2], nullptr)
                            : PyObject_CallFunctionObjArgs(function, arguments[0], nullptr);
    for (PyObject* argument : arguments) Py_XDECREF(argument);
    Py_XDECREF(result);
    if (result != nullptr) {
        Py_DECREF(function);
        return VireScriptCallbackStatus::Called;
    }
    ReportAndClearError(function);
    Py_DECREF(function);
    return VireScriptCallbackStatus::CallFailed;
}

const VireScriptEngine g_engine = {&Retain, &Release, &Invoke};

// The callback members of a host object, if the script object is its only holder: only then
// are the callables it holds reachable through the script object alone.
template <class Visit>
int ForEachSolelyHeldCallback(PyObject* self, Visit visit) {
    IRoot* object = reinterpret_cast<VireScriptObject*>(self)->object;
    if (object == nullptr || object->GetRefCount() != 1) return 0;
    const ClassInfo* info = object->GetClassInfo();
    if (info == nullptr || info->members == nullptr) return 0;
    for (const MemberEntry* member = info->members; member->name != nullptr; ++member) {
        if (member->kind != MemberKindCallback) continue;
        auto* callback = reinterpret_cast<VireScriptCallback*>(reinterpret_cast<char*>(object) + member->offset);
        if (int result = visit(*callback)) return result;
    }
    return 0;
}

}  // namespace

bool VireRestoreCallbackExit() {
    PendingExit& pending = ThePendingExit();
    if (pending.type == nullptr) return false;
    PyErr_Restore(pending.type, pending.value, pending.traceback);  // the references go with it
    pending = PendingExit();
    return true;
}

namespace VireBinding {

void InstallScriptEngine() { VireSetScriptEngine(&g_engine); }

int TraverseCallbacks(PyObject* self, visitproc visit, void* arg) {
    return ForEachSolelyHeldCallback(self, [&](VireScriptCallback& callback) {
        Py_VISIT(static_cast<PyObject*>(callback.GetCallable()));
        return 0;
    });
}

int ClearCallbacks(PyObject* self) {
    return ForEachSolelyHeldCallback(self, [](VireScriptCallback& callback) {
        callback.Clear();
        return 0;
    });
}

}  // namespace VireBinding
