// One script-visible class of the module: its registration with the host's class registry and
// the step that builds its script type. The module's list of them is ScriptClasses.h.
#pragma once

#include "RootRefLockWR.h"
#include "VireScript.h"

struct ScriptClass {
    Ve::ClassRegistration registration;
    // Builds the class's script type; false with the script exception set.
    bool (*initializeType)();
};

// A script call of T's type: an instance through the class registry, then its "__init__".
template <class T>
PyObject* CreateScriptInstance(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
    return VireCreateInstanceFromPython(T::ClassDescription().clsid, args, kwargs);
}

// Builds T's script type from its class description as it stands.
template <class T>
bool InitializeScriptType() {
    return VireInitializePyType(T::ClassDescription(), "", &CreateScriptInstance<T>);
}

// The entry of T, a host object through the adapter RootRefLockWR<T>. A class whose script face
// (members, methods, signatures) is added only on the script side gives its own InitializeType,
// which adds it and then calls InitializeScriptType<T>.
template <class T, bool (*InitializeType)() = &InitializeScriptType<T>>
ScriptClass MakeScriptClass() {
    return ScriptClass{{&T::ClassDescription(), &RootRefLockWR<T>::Create, 0}, InitializeType};
}
