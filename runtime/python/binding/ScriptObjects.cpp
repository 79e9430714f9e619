// Script objects: the base type VireWrapper, and one script object per host object. A script
// object holds one reference on its host object; the identity table maps each host object that
// has a script object to it, so that wrapping again gives the very same object.
#include <unordered_map>

#include "BindingInternal.h"
#include "VireRuntimeObjects.h"
#include "VireWeak.h"

namespace {

// Never destroyed: script objects can outlive static destruction at interpreter exit.
std::unordered_map<IRoot*, PyObject*>& Identities() {
    static auto* identities = new std::unordered_map<IRoot*, PyObject*>;
    return *identities;
}

void WrapperDealloc(PyObject* self) {
    auto* wrapper = reinterpret_cast<VireScriptObject*>(self);
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    if (wrapper->weakReferences != nullptr) PyObject_ClearWeakRefs(self);
    IRoot* object = wrapper->object;
    wrapper->object = nullptr;
    if (object != nullptr) {
        Identities().erase(object);
        object->Release();  // may destroy the host object, which may run script code
    }
    Py_TYPE(self)->tp_free(self);
}

// Accepts any arguments: the work was done by the creation function, which ran "__init__".
int WrapperInit(PyObject* /*self*/, PyObject* /*args*/, PyObject* /*kwargs*/) { return 0; }

PyObject* WrapperRepr(PyObject* self) {
    auto* wrapper = reinterpret_cast<VireScriptObject*>(self);
    char text[256];
    PyOS_snprintf(text, sizeof text, "<%s host object at %p>", Py_TYPE(self)->tp_name,
                  static_cast<void*>(wrapper->object));
    return VirePy_StringFromString(text);
}

PyTypeObject g_wrapperType;

bool ReadyBaseType() {
    PyTypeObject& type = g_wrapperType;
    if (type.tp_flags & Py_TPFLAGS_READY) return true;
    VirePy_SetTypeAndRefCount(reinterpret_cast<PyObject*>(&type), &PyType_Type, 1);
    type.tp_name = "vire.VireWrapper";
    type.tp_basicsize = sizeof(VireScriptObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = "Base type of the script objects of host objects";
    type.tp_dealloc = &WrapperDealloc;
    type.tp_init = &WrapperInit;
    type.tp_repr = &WrapperRepr;
    type.tp_alloc = &PyType_GenericAlloc;
    type.tp_weaklistoffset = offsetof(VireScriptObject, weakReferences);
    return PyType_Ready(&type) == 0;
}

PyTypeObject* TypeFor(const ClassInfo* info) {
    if (info != nullptr && info->type != nullptr && info->typeReady.load() != 0) return info->type;
    return &g_wrapperType;
}

}  // namespace

PyTypeObject* const VePyTypePtr = &g_wrapperType;

PyObject* VireWrapObjectForPython(IRoot* object) {
    if (object == nullptr) Py_RETURN_NONE;
    if (!VireBinding::EnsureReady()) return nullptr;
    IRoot* identity = object->GetIdentity();
    auto found = Identities().find(identity);
    if (found != Identities().end()) {
        Py_INCREF(found->second);
        return found->second;
    }
    PyTypeObject* type = TypeFor(identity->GetClassInfo());
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    identity->AddRef();
    reinterpret_cast<VireScriptObject*>(self)->object = identity;
    Identities().emplace(identity, self);
    return self;
}

IRoot* VireUnwrapObjectFromPython(PyObject* object) {
    if (object == nullptr || !PyObject_TypeCheck(object, &g_wrapperType)) return nullptr;
    return reinterpret_cast<VireScriptObject*>(object)->object;
}

namespace VireBinding {

namespace {

// The modules' exit handlers (VireRegisterExitHandler), in the order they were registered.
constexpr int kMaxExitHandlers = 16;
void (*g_exitHandlers[kMaxExitHandlers])() = {};
int g_exitHandlerCount = 0;

// Ends every growing stream at interpreter shutdown, before objects are torn down, so that no
// reader (a player's read thread) stays blocked in Read while its owner waits for it; then runs
// the modules' exit handlers, which may wait for such readers.
PyObject* EndGrowingStreams(PyObject* /*self*/, PyObject* /*args*/);
PyMethodDef g_endStreamsDefinition = {"_end_growing_streams", &EndGrowingStreams, METH_NOARGS,
                                      "Ends every growing stream still open, then runs the modules' exit handlers."};

PyObject* EndGrowingStreams(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::EndAllGrowingStreams();
    while (g_exitHandlerCount > 0) g_exitHandlers[--g_exitHandlerCount]();
    Py_RETURN_NONE;
}

bool RegisterShutdownHook() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return false;
    PyObject* hook = PyCFunction_New(&g_endStreamsDefinition, nullptr);
    PyObject* name = VirePy_StringFromString("register");
    PyObject* result = hook && name ? PyObject_CallMethodObjArgs(atexit, name, hook, nullptr) : nullptr;
    Py_XDECREF(result);
    Py_XDECREF(name);
    Py_XDECREF(hook);
    Py_DECREF(atexit);
    return result != nullptr;
}

}  // namespace

bool EnsureReady() {
    static bool ready = false;
    if (ready) return true;
    if (!ReadyBaseType() || !RegisterShutdownHook()) return false;
    InstallScriptEngine();
    ready = true;
    return true;
}

}  // namespace VireBinding

bool VireRegisterExitHandler(void (*handler)()) {
    using namespace VireBinding;
    if (!EnsureReady() || g_exitHandlerCount == kMaxExitHandlers) return false;
    g_exitHandlers[g_exitHandlerCount++] = handler;
    return true;
}
