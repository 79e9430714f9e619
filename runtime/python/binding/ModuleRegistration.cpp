// Filling a module with what a host module registers: types, functions, enumerations, named
// objects and exceptions.
#include "BindingInternal.h"
#include "VireClasses.h"

namespace VireBinding {
PyObject* SignatureDictionary(const Ve::SignatureEntry* signatures);
}

namespace {

// Adds `value` under `name`, consuming the reference (also on failure).
bool AddToModule(PyObject* module, const char* name, PyObject* value) {
    // Passing null through lets callers nest the creating call directly. The exception that call
    // raised stays set, and false tells the caller to stop.
    if (value == nullptr) return false;
    if (PyModule_AddObject(module, name, value) == 0) return true;
    // PyModule_AddObject takes over the reference only when it succeeds, so on failure it has to
    // be dropped here.
    Py_DECREF(value);
    return false;
}

// Writes straight into the dictionary of a finished type, replacing an entry of the same name. The
// dictionary takes its own reference, so the descriptor's first one is dropped on both paths.
// PyType_Modified is needed because a direct write leaves the interpreter's attribute cache
// unaware of the change.
bool AddMethod(PyTypeObject* type, PyMethodDef* method) {
    PyObject* descriptor = PyDescr_NewMethod(type, method);
    bool added = descriptor != nullptr && PyDict_SetItemString(type->tp_dict, method->ml_name, descriptor) == 0;
    Py_XDECREF(descriptor);
    PyType_Modified(type);
    return added;
}

// The table ends at the entry with a null iid; a class without a table has no interfaces.
bool HasInterface(const ClassInfo& info, const Ve::IID& iid) {
    for (const Ve::InterfaceEntry* entry = info.interfaces; entry && entry->iid; ++entry)
        if (entry->iid->IsEqual(iid)) return true;
    return false;
}

// Requires VireInitializePyType to have succeeded for the class, because the methods go into the
// dictionary that step creates. Class functions go to each class, interface functions only to
// classes that list the interface. Interface functions are added last, so they win when names
// collide.
bool AddClass(PyObject* module, const ClassInfo& info, PyMethodDef* classFunctions,
              const Ve::InterfaceFunction* interfaceFunctions) {
    if (info.type == nullptr || info.typeReady.load() == 0) {
        PyErr_Format(PyExc_RuntimeError, "the type of %s was not built", info.clsid.GetName());
        return false;
    }
    for (PyMethodDef* method = classFunctions; method && method->ml_name; ++method)
        if (!AddMethod(info.type, method)) return false;
    for (const Ve::InterfaceFunction* entry = interfaceFunctions; entry && entry->iid; ++entry)
        if (HasInterface(info, *entry->iid) && !AddMethod(info.type, entry->method)) return false;
    // AddToModule consumes one reference, and ClassInfo goes on pointing at the type, so the
    // module gets a reference of its own.
    Py_INCREF(info.type);
    return AddToModule(module, info.clsid.GetName(), reinterpret_cast<PyObject*>(info.type));
}

bool AddFunctions(PyObject* module, PyMethodDef* functions) {
    PyObject* moduleName = PyObject_GetAttrString(module, "__name__");
    bool added = moduleName != nullptr;
    // Expects a non-null table, which the caller checks. The module name passed here becomes each
    // function's __module__.
    for (PyMethodDef* function = functions; added && function->ml_name; ++function)
        added = AddToModule(module, function->ml_name, PyCFunction_NewEx(function, nullptr, moduleName));
    Py_XDECREF(moduleName);
    return added;
}

// An enumeration: an object of its own class whose attributes are the values.
PyObject* MakeEnumeration(const char* moduleName, const Ve::EnumerationEntry& entry) {
    PyObject* attributes = PyDict_New();
    const Ve::VarChooser* values = entry.values ? entry.values() : nullptr;
    for (const Ve::VarChooser* value = values; attributes && value && value->name; ++value) {
        PyObject* number = VirePy_IntFromInt64(value->value);
        // A null dictionary doubles as the failure flag: clearing it ends the loop and leads to
        // the null return below.
        if (number == nullptr || PyDict_SetItemString(attributes, value->name, number) != 0) Py_CLEAR(attributes);
        Py_XDECREF(number);
    }
    if (attributes == nullptr) return nullptr;
    PyObject* name = VirePy_StringFromString(entry.name);
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // Same as calling type(name, bases, attributes) in a script. The new class copies the
    // dictionary, so all three arguments can be released afterwards.
    PyObject* enumClass = name && bases ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name,
                                                                       bases, attributes, nullptr)
                                        : nullptr;
    Py_XDECREF(bases);
    Py_XDECREF(name);
    Py_DECREF(attributes);
    if (enumClass == nullptr) return nullptr;
    PyObject* module = VirePy_StringFromString(moduleName);
    // Set explicitly because type() would otherwise take the module name from whatever script
    // frame is running.
    if (module == nullptr || PyObject_SetAttrString(enumClass, "__module__", module) != 0) Py_CLEAR(enumClass);
    Py_XDECREF(module);
    PyObject* instance = enumClass ? PyObject_CallObject(enumClass, nullptr) : nullptr;
    // The instance keeps its class alive, so this reference is no longer needed.
    Py_XDECREF(enumClass);
    return instance;
}

}  // namespace

// Stops at the first failure and returns false; entries added before it stay in the module. The
// class types must be built beforehand, since AddClass refuses the others.
bool VireRegisterToModule(PyObject* module, const Ve::ClassRegistration* classes, size_t classCount,
                          PyMethodDef* functions, const Ve::EnumerationEntry* enumerations, PyMethodDef* classFunctions,
                          const Ve::InterfaceFunction* interfaceFunctions, const Ve::SignatureEntry* signatures) {
    if (module == nullptr || !VireBinding::EnsureReady()) return false;
    for (size_t i = 0; i < classCount; ++i)
        if (!AddClass(module, *classes[i].info, classFunctions, interfaceFunctions)) return false;
    if (functions != nullptr && !AddFunctions(module, functions)) return false;
    const char* moduleName = PyModule_GetName(module);
    if (moduleName == nullptr) return false;
    for (const Ve::EnumerationEntry* entry = enumerations; entry && entry->name; ++entry)
        if (!AddToModule(module, entry->name, MakeEnumeration(moduleName, *entry))) return false;
    // Runs even for a null signature map, in which case the module gets an empty __signatures__
    // dictionary.
    return AddToModule(module, "__signatures__", VireBinding::SignatureDictionary(signatures));
}

// A null object is added as None. One host object listed under two names gives the same script
// object twice, because wrapping goes through the identity table.
bool VireRegisterObjectsToModule(PyObject* module, const Ve::NamedObject* objects) {
    for (const Ve::NamedObject* entry = objects; entry && entry->name; ++entry)
        if (!AddToModule(module, entry->name, VireWrapObjectForPython(entry->object))) return false;
    return true;
}

bool VireRegisterExceptionsToModule(PyObject* module, const Ve::ExceptionEntry* exceptions) {
    for (const Ve::ExceptionEntry* entry = exceptions; entry && entry->name; ++entry) {
        PyObject* exception = entry->getter ? entry->getter() : nullptr;
        if (exception == nullptr) {
            // An exception the getter itself raised is kept, as it tells more than this general
            // one.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "no exception object for %s", entry->name);
            return false;
        }
        // The getter's reference is not ours to give away, so the module receives a new one.
        Py_INCREF(exception);
        if (!AddToModule(module, entry->name, exception)) return false;
    }
    return true;
}
