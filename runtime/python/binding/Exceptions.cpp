// The host's exception objects: Python's own, except the runtime error, a subclass of
// RuntimeError made on first request.
#include "BindingInternal.h"

// These getters add no reference: what they return is borrowed, and a caller that keeps it must
// take its own.
PyObject* VireGetExceptionVireStdIndexError() { return PyExc_IndexError; }
PyObject* VireGetExceptionVireStdKeyError() { return PyExc_KeyError; }
PyObject* VireGetExceptionVireStdAssertionError() { return PyExc_AssertionError; }
PyObject* VireGetExceptionVireStdAttributeError() { return PyExc_AttributeError; }
PyObject* VireGetExceptionVireStdEofError() { return PyExc_EOFError; }
PyObject* VireGetExceptionVireStdIOError() { return PyExc_IOError; }
PyObject* VireGetExceptionVireStdMemoryError() { return PyExc_MemoryError; }
PyObject* VireGetExceptionVireStdOSError() { return PyExc_OSError; }
PyObject* VireGetExceptionVireStdOverflowError() { return PyExc_OverflowError; }
PyObject* VireGetExceptionVireStdTypeError() { return PyExc_TypeError; }
PyObject* VireGetExceptionVireStdValueError() { return PyExc_ValueError; }

PyObject* VireGetExceptionVireStdRuntimeError() {
    static PyObject* runtimeError = nullptr;  // kept for the life of the process
    // If the class cannot be made, the pointer stays null and the next request tries again, so
    // callers must be ready for null.
    if (runtimeError == nullptr) runtimeError = VirePy_NewException("vire.VireRuntimeError", PyExc_RuntimeError);
    return runtimeError;
}

// The result is borrowed, as from the getters it calls. It is null for ScriptErrorNone, and also
// for the runtime error when its class could not be made.
PyObject* VireGetExceptionForKind(ScriptErrorKind kind) {
    switch (kind) {
        case ScriptErrorNone: return nullptr;
        case ScriptErrorIndex: return VireGetExceptionVireStdIndexError();
        case ScriptErrorKey: return VireGetExceptionVireStdKeyError();
        case ScriptErrorAssertion: return VireGetExceptionVireStdAssertionError();
        case ScriptErrorAttribute: return VireGetExceptionVireStdAttributeError();
        case ScriptErrorEof: return VireGetExceptionVireStdEofError();
        case ScriptErrorIO: return VireGetExceptionVireStdIOError();
        case ScriptErrorMemory: return VireGetExceptionVireStdMemoryError();
        case ScriptErrorOS: return VireGetExceptionVireStdOSError();
        case ScriptErrorOverflow: return VireGetExceptionVireStdOverflowError();
        case ScriptErrorRuntime: return VireGetExceptionVireStdRuntimeError();
        case ScriptErrorType: return VireGetExceptionVireStdTypeError();
        // A kind without a case of its own becomes a ValueError, so a newly added kind raises that
        // until it gets a case here.
        default: return VireGetExceptionVireStdValueError();
    }
}

// Returns null whatever happens, so that a function called from Python can raise and leave in one
// statement.
PyObject* VireRaiseScriptError(ScriptErrorKind kind, const char* message) {
    // ScriptErrorNone is turned into the runtime error because the caller is about to return null,
    // and Python requires an exception to be set with that.
    PyObject* exception = VireGetExceptionForKind(kind == ScriptErrorNone ? ScriptErrorRuntime : kind);
    // PyErr_SetString needs a real string, hence the empty text for a null message. Without a
    // class, whatever error its creation left is kept.
    if (exception != nullptr) PyErr_SetString(exception, message ? message : "");
    return nullptr;
}
