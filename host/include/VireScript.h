// The host's script binding: Python types built from ClassInfo records, one script object per
// host object, argument extraction, the host's exception objects and module registration.
// Built once per interpreter (library vire_python_py2 / vire_python_py3); a module links the
// one of its interpreter and the runtime library `vire`. Call with the interpreter lock held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IRoot.h"
#include "ScriptErrorKind.h"
#include "VireClassInfo.h"
#include "VirePythonCompat.h"

#if defined(_WIN32)
#  if defined(VIRE_BUILDING_SCRIPT)
#    define VIRE_SCRIPT_API __declspec(dllexport)
#  else
#    define VIRE_SCRIPT_API __declspec(dllimport)
#  endif
#else
#  define VIRE_SCRIPT_API __attribute__((visibility("default")))
#endif

// The base type of every wrapper ("vire.VireWrapper"). Ready once any binding function ran.
extern VIRE_SCRIPT_API PyTypeObject* const VePyTypePtr;

// --- script objects ---

// The script object of a host object (new reference): the same one for as long as it lives,
// holding one reference on the host object. Null gives None.
VIRE_SCRIPT_API PyObject* VireWrapObjectForPython(IRoot* object);
// The host object (borrowed, alive while the script object is) or null when the script object
// is no wrapper. Sets no exception.
VIRE_SCRIPT_API IRoot* VireUnwrapObjectFromPython(PyObject* object);

// --- interpreter exit ---

// Runs `handler` once at interpreter exit, on the main thread with the interpreter lock held,
// after the host has ended every stream whose reads could wait (their readers then return);
// handlers registered later run first. False when no more can be registered.
VIRE_SCRIPT_API bool VireRegisterExitHandler(void (*handler)());

// A KeyboardInterrupt or SystemExit that a script callback raised is not cleared: the binding
// keeps it (the first since the last call) for the script whose host tick ran the callback. True
// when one was kept: it is then the current script exception, for the tick's caller to return.
VIRE_SCRIPT_API bool VireRestoreCallbackExit();

// --- types ---

// A script call of a class (its tp_new): type, positional arguments, keywords.
typedef PyObject* (*VireCreateFunction)(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Builds the script type of `info` from its clsid (name "module.class"), `doc`, members (kinds
// 1, 2, 4, 6, 9, 33, or a getter and setter), methods and signatures (type attribute
// "__signatures__": method name -> help text), with VePyTypePtr as base. `create` handles calls
// of the type; null makes a type scripts cannot call. Storage is info.type, or allocated when
// null. Types of classes with callback members take part in cycle collection.
VIRE_SCRIPT_API bool VireInitializePyType(ClassInfo& info, const char* doc, VireCreateFunction create);

// Creates an instance of a registered class for a script: its factory, then its "__init__"
// method (if any) with the arguments. Keywords are refused. New reference or null.
VIRE_SCRIPT_API PyObject* VireCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args, PyObject* kwargs);

// --- arguments: the value of item `index` of an argument tuple, or false with TypeError or
// OverflowError set, naming the index. Integers of either kind; bool counts as an integer, and
// a boolean parameter takes True, False or an integer. ---

VIRE_SCRIPT_API bool VireExtractArgumentImpl(PyObject* object, int32_t& value, int index);
VIRE_SCRIPT_API bool VireExtractArgumentImpl(PyObject* object, uint32_t& value, int index);
VIRE_SCRIPT_API bool VireExtractArgumentImpl(PyObject* object, int64_t& value, int index);
VIRE_SCRIPT_API bool VireExtractArgumentImpl(PyObject* object, uint64_t& value, int index);
VIRE_SCRIPT_API bool VireExtractArgumentImpl(PyObject* object, bool& value, int index);

// --- exceptions (borrowed references). The runtime error is "vire.VireRuntimeError", a
// subclass of RuntimeError; the others are Python's own. ---

VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdIndexError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdKeyError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdAssertionError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdAttributeError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdEofError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdIOError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdMemoryError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdOSError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdOverflowError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdRuntimeError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdTypeError();
VIRE_SCRIPT_API PyObject* VireGetExceptionVireStdValueError();
// The exception of a kind (ValueError for 12 and any value not listed; null for 0).
VIRE_SCRIPT_API PyObject* VireGetExceptionForKind(ScriptErrorKind kind);
// Raises the kind's exception with `message`; returns null for the caller to return.
VIRE_SCRIPT_API PyObject* VireRaiseScriptError(ScriptErrorKind kind, const char* message);

// --- module registration ---

namespace Ve {

// A method that every registered class with `iid` among its interfaces gets.
struct InterfaceFunction {
    PyMethodDef* method;
    const IID* iid;
};

struct NamedObject {
    const char* name;
    IRoot* object;
};

typedef PyObject* (*ExceptionGetter)();  // borrowed reference
struct ExceptionEntry {
    const char* name;
    ExceptionGetter getter;
};

}  // namespace Ve

// Fills `module`: each class's type (built already by VireInitializePyType) under its class
// name; `functions` as module functions; each enumeration as an object whose attributes are
// its values; `classFunctions` as methods of every class registered here; each interface
// function as a method of the classes that have its interface; `signatures` (of the module
// functions) as the module attribute "__signatures__". Every list may be null; lists end with
// an entry whose name (method, iid) is null.
VIRE_SCRIPT_API bool VireRegisterToModule(PyObject* module, const Ve::ClassRegistration* classes, size_t classCount,
                                          PyMethodDef* functions, const Ve::EnumerationEntry* enumerations,
                                          PyMethodDef* classFunctions, const Ve::InterfaceFunction* interfaceFunctions,
                                          const Ve::SignatureEntry* signatures);
// Each object, wrapped, as a module attribute. The list ends with a null name.
VIRE_SCRIPT_API bool VireRegisterObjectsToModule(PyObject* module, const Ve::NamedObject* objects);
// Each exception as a module attribute. The list ends with a null name.
VIRE_SCRIPT_API bool VireRegisterExceptionsToModule(PyObject* module, const Ve::ExceptionEntry* exceptions);
