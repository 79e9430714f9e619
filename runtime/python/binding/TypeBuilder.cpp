// Script types from class descriptions, and creating instances for scripts.
#include <cstring>
#include <string>

#include "BindingInternal.h"
#include "VireClasses.h"
#include "VireWeak.h"

namespace {

// A name or text that lives as long as the process (types are never torn down).
const char* KeepText(const std::string& text) {
    // The extra byte holds the terminating zero that c_str() supplies.
    auto* kept = static_cast<char*>(PyMem_Malloc(text.size() + 1));
    if (kept != nullptr) std::memcpy(kept, text.c_str(), text.size() + 1);
    return kept;
}

// "seek(long) -> None"; optional arguments in brackets: "f(int[, bool]) -> None".
std::string SignatureText(const char* name, const Ve::VireExposureFunctionSignature& signature) {
    std::string text = std::string(name) + "(";
    // The count is forced into 0 to 16 before it is used to index argTypes.
    int32_t count = signature.argCount < 0 ? 0 : (signature.argCount > 16 ? 16 : signature.argCount);
    int32_t firstOptional = count - signature.optionalCount;
    for (int32_t i = 0; i < count; ++i) {
        // With two arguments of which one is optional, firstOptional is 2 - 1 = 1: the first pass
        // adds "int", the second "[, bool", and the bracket closes after the loop. If the only
        // argument is optional, firstOptional is 0 and the text becomes "f([int])".
        if (i == firstOptional) text += i == 0 ? "[" : "[, ";
        else if (i > 0) text += ", ";
        text += signature.argTypes[i] ? signature.argTypes[i] : "object";
    }
    if (signature.optionalCount > 0 && firstOptional < count) text += "]";
    return text + ") -> " + (signature.returnType ? signature.returnType : "None");
}

}  // namespace

namespace VireBinding {

// name -> help text for every entry of a signature map; a new dictionary.
PyObject* SignatureDictionary(const Ve::SignatureEntry* signatures) {
    PyObject* dictionary = PyDict_New();
    for (const Ve::SignatureEntry* entry = signatures; dictionary && entry && entry->name; ++entry) {
        PyObject* text = VirePy_StringFromString(SignatureText(entry->name, entry->signature).c_str());
        // Clearing the dictionary ends the loop and makes the function return null. A null map
        // skips the loop and gives an empty dictionary.
        if (text == nullptr || PyDict_SetItemString(dictionary, entry->name, text) != 0) Py_CLEAR(dictionary);
        Py_XDECREF(text);
    }
    return dictionary;
}

}  // namespace VireBinding

namespace {

int TraverseWrapper(PyObject* self, visitproc visit, void* arg) { return VireBinding::TraverseCallbacks(self, visit, arg); }
int ClearWrapper(PyObject* self) { return VireBinding::ClearCallbacks(self); }

// Only fills in the slots; the caller then runs PyType_Ready, which inherits from VireWrapper
// whatever is left null, such as dealloc, init and repr.
bool FillType(PyTypeObject& type, const ClassInfo& info, const char* doc, VireCreateFunction create) {
    // PyType_Ready takes __module__ from the part before the last dot, and WrapperRepr prints the
    // full name.
    const char* name = KeepText(std::string(info.clsid.GetModule()) + "." + info.clsid.GetName());
    PyGetSetDef* members = VireBinding::BuildGetSetTable(info.members);
    if (name == nullptr || members == nullptr) return false;
    VirePy_SetTypeAndRefCount(reinterpret_cast<PyObject*>(&type), &PyType_Type, 1);
    type.tp_name = name;
    type.tp_basicsize = sizeof(VireScriptObject);
    // Without Py_TPFLAGS_BASETYPE scripts cannot subclass the type, so a creation function may
    // ignore the type it is passed.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = doc && *doc ? doc : (info.doc && *info.doc ? info.doc : nullptr);
    type.tp_base = VePyTypePtr;
    type.tp_methods = info.methods;
    type.tp_getset = members;
    type.tp_new = create;
    // Callables held by callback members can refer back to the script object, so these types join
    // cycle collection. The flag must be set before any instance is allocated: allocation reserves
    // the collector's header by it, and tp_free has to match that layout.
    if (VireBinding::HasCallbackMembers(info.members)) {
        type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        type.tp_traverse = &TraverseWrapper;
        type.tp_clear = &ClearWrapper;
        type.tp_free = &PyObject_GC_Del;
    }
    return true;
}

// Must run after PyType_Ready, which creates tp_dict.
bool AddSignatures(PyTypeObject& type, const ClassInfo& info) {
    PyObject* signatures = VireBinding::SignatureDictionary(info.signatures.map);
    if (signatures == nullptr) return false;
    bool added = PyDict_SetItemString(type.tp_dict, "__signatures__", signatures) == 0;
    Py_DECREF(signatures);
    PyType_Modified(&type);
    return added;
}

PyMethodDef* FindMethod(PyMethodDef* methods, const char* name) {
    for (PyMethodDef* method = methods; method && method->ml_name; ++method)
        if (std::strcmp(method->ml_name, name) == 0) return method;
    return nullptr;
}

bool HasKeywords(PyObject* kwargs) { return kwargs != nullptr && PyDict_Check(kwargs) && PyDict_Size(kwargs) > 0; }

}  // namespace

// Methods, members and signatures must be in `info` before the first successful call; later calls
// return at once and pick up no changes.
bool VireInitializePyType(ClassInfo& info, const char* doc, VireCreateFunction create) {
    if (!VireBinding::EnsureReady()) return false;
    if (info.typeReady.load() != 0) return true;
    if (info.type == nullptr) {
        info.type = static_cast<PyTypeObject*>(PyMem_Malloc(sizeof(PyTypeObject)));
        if (info.type == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // Slots that FillType does not set have to be null for PyType_Ready to inherit or default
        // them.
        std::memset(info.type, 0, sizeof(PyTypeObject));
    }
    PyTypeObject& type = *info.type;
    if (!FillType(type, info, doc, create) || PyType_Ready(&type) != 0 || !AddSignatures(type, info)) return false;
    // Stored last, because TypeFor and AddClass use the type only once this is set. Until then
    // objects are wrapped as plain VireWrapper.
    info.typeReady.store(1);
    return true;
}

// Creates the host object through the registered factory, wraps it, then runs the class's
// "__init__" by hand. The interpreter calls tp_init afterwards, but the inherited one does
// nothing, so "__init__" is not run twice.
PyObject* VireCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args, PyObject* kwargs) {
    if (HasKeywords(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", clsid.GetName());
        return nullptr;
    }
    const Ve::ClassRegistration* registration = VeClasses->FindClass(clsid);
    if (registration == nullptr) {
        PyErr_Format(PyExc_TypeError, "class %s.%s is not registered", clsid.GetModule(), clsid.GetName());
        return nullptr;
    }
    void* out = nullptr;
    if (!registration->factory(kIID_IRoot, &out)) {
        PyErr_Format(PyExc_MemoryError, "could not create %s", clsid.GetName());
        return nullptr;
    }
    auto* object = static_cast<IRoot*>(out);
    PyObject* self = VireWrapObjectForPython(object);
    // Wrapping took its own reference, so the factory's is dropped. If wrapping failed, this is
    // the release that gives the object up.
    object->Release();  // the script object holds the host object now
    if (self == nullptr) return nullptr;

    PyMethodDef* init = FindMethod(registration->info->methods, "__init__");
    Py_ssize_t argumentCount = args ? PyTuple_Size(args) : 0;
    if (init == nullptr) {
        if (argumentCount <= 0) return self;
        // Dropping the script object also releases the host object it holds.
        Py_DECREF(self);
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", clsid.GetName());
        return nullptr;
    }
    PyObject* empty = args ? nullptr : PyTuple_New(0);
    // The C function is called directly, so the calling convention is kept by hand: null for
    // METH_NOARGS, otherwise a tuple, which is empty when no arguments came.
    PyObject* result = init->ml_meth(self, (init->ml_flags & METH_NOARGS) ? nullptr : (args ? args : empty));
    Py_XDECREF(empty);
    if (result == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    // Only failure matters here; whatever value "__init__" returned is discarded.
    Py_DECREF(result);
    return self;
}
