// The one place where Python 2.7 and Python 3 differ for the host's script binding and the
// modules built on it: integers (int and long), text and byte strings (str, unicode, bytes) and
// module initialisation. Everything else uses the C API as both versions have it.
#pragma once

#include <Python.h>

#if defined(_WIN32)
#define VIRE_MODULE_EXPORT __declspec(dllexport)
#else
#define VIRE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// --- integers: Python 2 has int and long, Python 3 only int (the C API's PyLong) ---

inline PyObject* VirePy_IntFromLong(long value) {
#if PY_MAJOR_VERSION >= 3
    return PyLong_FromLong(value);
#else
    return PyInt_FromLong(value);
#endif
}

// A Python 2 int whenever the value fits one (a long beyond), a Python 3 int.
inline PyObject* VirePy_IntFromInt64(long long value) {
#if PY_MAJOR_VERSION >= 3
    return PyLong_FromLongLong(value);
#else
    if (value >= LONG_MIN && value <= LONG_MAX) return PyInt_FromLong(static_cast<long>(value));
    return PyLong_FromLongLong(value);
#endif
}

// An integer of either kind (bool included, as Python counts it).
inline bool VirePy_IsInteger(PyObject* object) {
#if PY_MAJOR_VERSION >= 3
    return PyLong_Check(object);
#else
    return PyInt_Check(object) || PyLong_Check(object);
#endif
}

// --- text: the type called str (bytes in Python 2, unicode in Python 3) ---

inline PyObject* VirePy_StringFromString(const char* text) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_FromString(text);
#else
    return PyString_FromString(text);
#endif
}

inline PyObject* VirePy_StringFromStringAndSize(const char* text, Py_ssize_t size) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_FromStringAndSize(text, size);
#else
    return PyString_FromStringAndSize(text, size);
#endif
}

// Text (Python 2: str or unicode); its UTF-8 bytes stay valid while the object lives. Null with
// TypeError for anything else.
inline const char* VirePy_StringAsUtf8(PyObject* object) {
#if PY_MAJOR_VERSION >= 3
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return PyUnicode_AsUTF8(object);
#else
    if (PyUnicode_Check(object)) {
        PyObject* encoded = _PyUnicode_AsDefaultEncodedString(object, nullptr);  // kept by the object
        return encoded ? PyString_AsString(encoded) : nullptr;
    }
    if (!PyString_Check(object)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return PyString_AsString(object);
#endif
}

// --- byte strings: str in Python 2, bytes in Python 3 ---

inline PyObject* VirePy_BytesFromStringAndSize(const char* data, Py_ssize_t size) {
#if PY_MAJOR_VERSION >= 3
    return PyBytes_FromStringAndSize(data, size);
#else
    return PyString_FromStringAndSize(data, size);
#endif
}

inline char* VirePy_BytesAsString(PyObject* bytes) {
#if PY_MAJOR_VERSION >= 3
    return PyBytes_AsString(bytes);
#else
    return PyString_AsString(bytes);
#endif
}

// Shrinks a byte string made by VirePy_BytesFromStringAndSize; on failure *bytes is null.
inline int VirePy_BytesResize(PyObject** bytes, Py_ssize_t size) {
#if PY_MAJOR_VERSION >= 3
    return _PyBytes_Resize(bytes, size);
#else
    return _PyString_Resize(bytes, size);
#endif
}

// The contents of a byte-string argument (bytes, bytearray, memoryview; Python 2's str). Text
// is refused with TypeError: it has no single byte form. Release with PyBuffer_Release.
inline bool VirePy_GetBytes(PyObject* object, Py_buffer* view) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "expected a byte string, got text");
        return false;
    }
    return PyObject_GetBuffer(object, view, PyBUF_SIMPLE) == 0;
}

// --- object headers: Python 3.11 no longer lets Py_TYPE be assigned ---

inline void VirePy_SetTypeAndRefCount(PyObject* object, PyTypeObject* type, Py_ssize_t count) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_TYPE(object, type);
    Py_SET_REFCNT(object, count);
#else
    Py_TYPE(object) = type;
    Py_REFCNT(object) = count;
#endif
}

inline PyObject* VirePy_NewException(const char* dottedName, PyObject* base) {
    return PyErr_NewException(const_cast<char*>(dottedName), base, nullptr);
}

// --- module initialisation ---
//   VIRE_MODULE_DEFINITION(s_definition, "name", "doc", functions);
//   VIRE_MODULE_INIT(name) {
//       PyObject* module = VIRE_MODULE_CREATE(s_definition);
//       if (!FillModule(module)) module = VirePy_ModuleFailed(module);  // exception set
//       VIRE_MODULE_RETURN(module);
//   }
// Python 3 owns the new module until init returns it; Python 2 keeps it in sys.modules.
inline PyObject* VirePy_ModuleFailed(PyObject* module) {
#if PY_MAJOR_VERSION >= 3
    Py_XDECREF(module);
#else
    (void)module;
#endif
    return nullptr;
}
#if PY_MAJOR_VERSION >= 3
#define VIRE_MODULE_DEFINITION(variable, name, doc, functions) \
    static PyModuleDef variable = {PyModuleDef_HEAD_INIT, name, doc, -1, functions, nullptr, nullptr, nullptr, nullptr}
#define VIRE_MODULE_CREATE(variable) PyModule_Create(&(variable))
#define VIRE_MODULE_INIT(name) extern "C" VIRE_MODULE_EXPORT PyObject* PyInit_##name(void)
#define VIRE_MODULE_RETURN(module) return (module)
#else
struct VireModuleDefinition {
    const char* name;
    const char* doc;
    PyMethodDef* functions;
};
#define VIRE_MODULE_DEFINITION(variable, name, doc, functions) static VireModuleDefinition variable = {name, doc, functions}
#define VIRE_MODULE_CREATE(variable) \
    Py_InitModule4((variable).name, (variable).functions, (variable).doc, nullptr, PYTHON_API_VERSION)
#define VIRE_MODULE_INIT(name) extern "C" VIRE_MODULE_EXPORT void init##name(void)
#define VIRE_MODULE_RETURN(module) \
    do {                           \
        (void)(module);            \
        return;                    \
    } while (0)
#endif
