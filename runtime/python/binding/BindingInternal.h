// What the binding's sources share: the layout of a script object and the one-time set-up.
#pragma once

#include "VireScript.h"

struct VireScriptObject {
    PyObject_HEAD
    IRoot* object;  // the host object's identity; one reference held
    PyObject* weakReferences;
};

namespace VireBinding {

// Readies the base type, installs the script engine for callbacks and arranges for growing
// streams to end at interpreter shutdown. Idempotent; false with an exception set on failure.
bool EnsureReady();

// The script engine through which VireScriptCallback reaches this interpreter.
void InstallScriptEngine();

// Cycle collection over the callables held in an object's callback members.
int TraverseCallbacks(PyObject* self, visitproc visit, void* arg);
int ClearCallbacks(PyObject* self);

// The getter/setter table for a member table (kept for the life of the process).
PyGetSetDef* BuildGetSetTable(const MemberEntry* members);
bool HasCallbackMembers(const MemberEntry* members);

}  // namespace VireBinding
