#include "ScriptArguments.h"

namespace ScriptArguments {

bool IsOnScriptThread(const ScriptThreadBound& object, const char* className) {
    if (object.IsOnScriptThread()) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s called from a thread other than the one that made it: scripts call it from that thread only",
                 className);
    return false;
}

// Too few arguments name the number of parameters, too many the required and the optional ones;
// a method with exactly one parameter has texts of its own.
bool CheckCount(PyObject* args, int required, int optional) {
    const int total = required + optional;
    const Py_ssize_t size = args != nullptr ? PyTuple_Size(args) : (required == 0 ? 0 : -1);
    if (size < required) {
        if (total == 1)
            PyErr_SetString(PyExc_TypeError, "Function expects 1 argument.");
        else
            PyErr_Format(PyExc_TypeError, "Function expects %i arguments.", total);
        return false;
    }
    if (size > total) {
        if (total == 1)
            PyErr_Format(PyExc_TypeError, "Function expects 1 argument (%d optional).", optional);
        else
            PyErr_Format(PyExc_TypeError, "Function expects %i arguments (%d optional).", required, optional);
        return false;
    }
    return true;
}

PyObject* ItemOrNull(PyObject* args, Py_ssize_t index) {
    return args != nullptr && index < PyTuple_Size(args) ? PyTuple_GetItem(args, index) : nullptr;
}

bool ExtractHostObject(PyObject* value, const Ve::IID& iid, int position, void** out) {
    *out = nullptr;
    if (value == nullptr || value == Py_None) return true;
    IRoot* object = VireUnwrapObjectFromPython(value);
    void* face = nullptr;
    if (object == nullptr || !object->QueryInterface(iid, &face, VireQueryOptional)) {
        // The type is named as the host's run-time type information names an interface.
        PyErr_Format(PyExc_TypeError, "Could not match argument %i to expected type: struct %s.", position,
                     iid.GetName());
        return false;
    }
    object->Release();  // the reference the query took: the script object keeps it alive
    *out = face;
    return true;
}

PyObject* ResultOf(const ExposedCallResult& result) {
    if (!result.Succeeded()) return VireRaiseScriptError(result.kind, result.message);
    Py_RETURN_NONE;
}

}  // namespace ScriptArguments
