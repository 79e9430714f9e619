// The argument and result layer that every script call of the module's classes passes through:
// argument count checks with the host's texts, host-object parameters, and the exceptions of
// failed calls. Positions count from 0. Main thread, with the interpreter lock held.
#pragma once

#include "ExposedCallResult.h"
#include "ThreadChecker.h"
#include "VireIds.h"
#include "VireScript.h"

namespace ScriptArguments {

// A script call of `object` (of class `className`) from the thread that made it; from any other
// it raises RuntimeError and returns false.
bool IsOnScriptThread(const ScriptThreadBound& object, const char* className);

// Checks the size of a call's argument tuple against `required` plus `optional` parameters;
// raises TypeError and returns false on a mismatch. A call without parameters accepts no tuple.
bool CheckCount(PyObject* args, int required, int optional);

// Item `index` of the argument tuple, or null beyond its end (an omitted optional argument).
PyObject* ItemOrNull(PyObject* args, Py_ssize_t index);

// A host-object parameter with interface `iid`: None gives null; anything else that lacks the
// interface raises TypeError naming `position` and the interface. The pointer is borrowed from
// the script object.
bool ExtractHostObject(PyObject* value, const Ve::IID& iid, int position, void** out);

template <class Interface>
bool ExtractHostObject(PyObject* value, const Ve::IID& iid, int position, Interface*& out) {
    void* face = nullptr;
    if (!ExtractHostObject(value, iid, position, &face)) return false;
    out = static_cast<Interface*>(face);
    return true;
}

// None for a successful call; otherwise the kind's exception is raised with the message and the
// result is null.
PyObject* ResultOf(const ExposedCallResult& result);

}  // namespace ScriptArguments
