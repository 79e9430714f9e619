// The test module `_vire_probe`: a host object class with a member of every kind, methods for
// every argument type, callbacks, and the registration features of the binding, made a host
// object by the module's adapter (RootRefLockWR) as the module's own classes are.
#include <cstdio>
#include <thread>

#include "ILumTextureRes.h"
#include "NoxCores.h"
#include "RootRefLockWR.h"
#include "VireClasses.h"
#include "VireEvents.h"
#include "VireRuntimeObjects.h"
#include "VireScript.h"
#include "VireScriptCallback.h"

namespace {

const Ve::IID kIID_IBindingProbe("IBindingProbe");

// Adds one method to IRoot. The protected destructor keeps holders of the interface from deleting
// the object; they give it up with Release.
struct IBindingProbe : IRoot {
    virtual int32_t GetCount() = 0;

protected:
    ~IBindingProbe() = default;
};

// Raised in the probe's constructor and lowered in its destructor, so scripts can see through
// alive() whether a probe was really destroyed. It is a plain int with no locking of its own.
int g_alive = 0;

// The host object under test. The binding reaches its fields through the offsets listed in
// Members(), so they are public, and a change of a field's type needs the matching kind and size
// there. Reference counting comes from the RootRefLockWR adapter, so instances are made as Probe,
// not as BindingProbe.
class BindingProbe : public IBindingProbe, public IVireEvents {
public:
    static const ClassInfo& ClassDescription();

    BindingProbe() {
        ++g_alive;
        VeOS->RegisterEventListener(this, 0);
    }
    ~BindingProbe() {
        // Comes first so that the probe is off the listener list before its callbacks and
        // references are torn down.
        VeOS->UnregisterEventListener(this, 0);
        // m_held is a raw pointer that owns a reference, so it is released by hand. The weak
        // reference and the callbacks are objects and are destroyed after this body.
        if (m_held != nullptr) m_held->Release();
        --g_alive;
    }
    int32_t GetCount() override { return m_count; }
    void OnTick(uint64_t /*timestamp*/) override { m_onTick.Invoke(this); }

    int32_t m_count = 0;
    int64_t m_wide = 0;
    float m_ratio = 0;
    bool m_flag = false;
    // Shown to scripts as a bool like m_flag, but stored in 4 bytes instead of 1, so the binding
    // must go by the size in the member table.
    int32_t m_flag32 = 1;
    uint64_t m_total = 0;
    // The largest 64-bit value, 2^64 - 1. Read as signed it would come out as -1, so it shows
    // whether the binding treats the field as unsigned.
    uint64_t m_fixed = 18446744073709551615ull;
    ILumTextureRes* m_held = nullptr;
    VireWeakRef<ILumTextureRes> m_texture;
    VireScriptCallback m_onEvent;
    VireScriptCallback m_onTick;
};

using Probe = RootRefLockWR<BindingProbe>;

// Returns the probe borrowed, without adding a reference. dynamic_cast of null is null, so an
// object with no host object behind it and one of another class both end in the same TypeError.
BindingProbe* ProbeOf(PyObject* self) {
    auto* probe = dynamic_cast<BindingProbe*>(VireUnwrapObjectFromPython(self));
    if (probe == nullptr) PyErr_SetString(PyExc_TypeError, "not a probe");
    return probe;
}

// Writes the optional count straight into the new probe's field. Without an argument `count` stays
// null and m_count keeps its 0.
PyObject* ProbeInit(PyObject* self, PyObject* args) {
    PyObject* count = nullptr;
    BindingProbe* probe = ProbeOf(self);
    if (probe == nullptr || !PyArg_ParseTuple(args, "|O:Probe", &count)) return nullptr;
    if (count != nullptr && !VireExtractArgumentImpl(count, probe->m_count, 0)) return nullptr;
    Py_RETURN_NONE;
}

// Converts one argument to T and back, so the result shows what the binding's conversion made of
// it. T picks the overload of VireExtractArgumentImpl, and `convert` must return a script integer
// or bool wide enough for T.
template <class T, class Convert>
PyObject* Take(PyObject* args, Convert convert) {
    PyObject* item = nullptr;
    T value{};
    if (!PyArg_ParseTuple(args, "O", &item) || !VireExtractArgumentImpl(item, value, 0)) return nullptr;
    return convert(value);
}

PyObject* TakeI32(PyObject*, PyObject* args) { return Take<int32_t>(args, [](int32_t v) { return VirePy_IntFromInt64(v); }); }
// Widening to 64 bits keeps large values positive: 4294967295 comes back as itself and not as -1.
PyObject* TakeU32(PyObject*, PyObject* args) { return Take<uint32_t>(args, [](uint32_t v) { return VirePy_IntFromInt64(v); }); }
PyObject* TakeI64(PyObject*, PyObject* args) { return Take<int64_t>(args, [](int64_t v) { return PyLong_FromLongLong(v); }); }
PyObject* TakeU64(PyObject*, PyObject* args) {
    return Take<uint64_t>(args, [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}
PyObject* TakeBool(PyObject*, PyObject* args) { return Take<bool>(args, [](bool v) { return PyBool_FromLong(v); }); }

// fire() or fire(a, b): calls on_event and returns the callback status.
PyObject* Fire(PyObject* self, PyObject* args) {
    BindingProbe* probe = ProbeOf(self);
    PyObject *first = nullptr, *second = nullptr;
    if (probe == nullptr || !PyArg_ParseTuple(args, "|OO", &first, &second)) return nullptr;
    // A missing second argument stays 0: fire(7) invokes the callback with 7 and 0, while fire()
    // invokes it with the probe alone.
    int64_t a = 0, b = 0;
    if (first && !VireExtractArgumentImpl(first, a, 0)) return nullptr;
    if (second && !VireExtractArgumentImpl(second, b, 1)) return nullptr;
    VireScriptCallbackStatus status = first ? probe->m_onEvent.Invoke(probe, a, b) : probe->m_onEvent.Invoke(probe);
    if (PyErr_Occurred()) return nullptr;  // the status says it all; nothing may be left set
    return VirePy_IntFromLong(status.Get());
}

// Wraps the borrowed probe a second time. Nothing is released here, unlike in MakeProbe, because
// this function owns no reference.
PyObject* EmitSelf(PyObject* self, PyObject*) {
    BindingProbe* probe = ProbeOf(self);
    return probe ? VireWrapObjectForPython(probe) : nullptr;
}

// Getting at the probe adds no reference, so the number is not raised by ProbeOf itself.
PyObject* HostRefCount(PyObject* self, PyObject*) {
    BindingProbe* probe = ProbeOf(self);
    return probe ? VirePy_IntFromLong(probe->GetRefCount()) : nullptr;
}

PyObject* GetLabel(PyObject* self) {
    BindingProbe* probe = ProbeOf(self);
    return probe ? VirePy_StringFromString("probe") : nullptr;
}

// The weak reference does not keep the texture alive, so Get() can yield null, which is passed on
// to the wrapping call as it is.
PyObject* GetTexture(PyObject* self) {
    BindingProbe* probe = ProbeOf(self);
    return probe ? VireWrapObjectForPython(probe->m_texture.Get()) : nullptr;
}

// Checks the value completely before assigning, so a wrong type leaves the old texture in place.
// None skips the checks and assigns null. Success is reported by returning None and failure by
// null.
PyObject* SetTexture(PyObject* self, PyObject* value) {
    BindingProbe* probe = ProbeOf(self);
    if (probe == nullptr) return nullptr;
    ILumTextureRes* texture = nullptr;
    if (value != Py_None) {
        IRoot* object = VireUnwrapObjectFromPython(value);
        void* face = nullptr;
        if (object == nullptr || !object->QueryInterface(VireRuntime::kIID_ILumTextureRes, &face, VireQueryOptional))
            return PyErr_Format(PyExc_TypeError, "Could not match argument %i to expected type: %s.", 2, "ILumTextureRes");
        texture = static_cast<ILumTextureRes*>(face);
        // Gives back the reference QueryInterface added. The script value keeps the texture alive
        // during the call, and keeping the reference would defeat the weak hold.
        texture->Release();
    }
    probe->m_texture.Assign(texture);
    Py_RETURN_NONE;
}

PyObject* Describe(PyObject* self, PyObject*) {
    return VirePy_StringFromString(Py_TYPE(self)->tp_name);
}

PyMethodDef g_methods[] = {
    {"__init__", &ProbeInit, METH_VARARGS, "Probe(count=0)"},
    {"take_i32", &TakeI32, METH_VARARGS, "returns its signed 32-bit argument"},
    {"take_u32", &TakeU32, METH_VARARGS, "returns its unsigned 32-bit argument"},
    {"take_i64", &TakeI64, METH_VARARGS, "returns its signed 64-bit argument"},
    {"take_u64", &TakeU64, METH_VARARGS, "returns its unsigned 64-bit argument"},
    {"take_bool", &TakeBool, METH_VARARGS, "returns its boolean argument"},
    {"fire", &Fire, METH_VARARGS, "calls on_event; returns the callback status"},
    {"emit_self", &EmitSelf, METH_NOARGS, "the probe wrapped again by the host"},
    {"host_refcount", &HostRefCount, METH_NOARGS, "the host object's reference count"},
    {nullptr, nullptr, 0, nullptr},
};

// Describes the script members. Most rows give a field's offset and size for direct access;
// `texture` and `label` have 0 for both and work through their functions instead. The table and
// textureIid are static because the rows are used, and point to the id, after this function
// returns.
const MemberEntry* Members() {
    static const Ve::IID textureIid("ILumTextureRes");
    static const MemberEntry members[] = {
        {"count", MemberKindInteger, VIRE_FIELD_OFFSET(BindingProbe, m_count), 4, nullptr, "int32 field", MemberReadWrite, 0, nullptr, nullptr},
        {"wide", MemberKindInteger, VIRE_FIELD_OFFSET(BindingProbe, m_wide), 8, nullptr, "int64 field", MemberReadWrite, 0, nullptr, nullptr},
        {"ratio", MemberKindFloat, VIRE_FIELD_OFFSET(BindingProbe, m_ratio), 4, nullptr, "float field", MemberReadWrite, 0, nullptr, nullptr},
        {"flag", MemberKindBool, VIRE_FIELD_OFFSET(BindingProbe, m_flag), 1, nullptr, "bool field", MemberReadWrite, 0, nullptr, nullptr},
        {"flag32", MemberKindBool, VIRE_FIELD_OFFSET(BindingProbe, m_flag32), 4, nullptr, "read-only int32 flag", MemberReadOnly, 0, nullptr, nullptr},
        {"total", MemberKindUnsigned64, VIRE_FIELD_OFFSET(BindingProbe, m_total), 8, nullptr, "uint64 field", MemberReadWrite, 0, nullptr, nullptr},
        {"fixed", MemberKindUnsigned64, VIRE_FIELD_OFFSET(BindingProbe, m_fixed), 8, nullptr, "read-only uint64", MemberReadOnly, 0, nullptr, nullptr},
        {"held", MemberKindObject, VIRE_FIELD_OFFSET(BindingProbe, m_held), sizeof(void*), &textureIid, "a counted texture", MemberReadWrite, 0, nullptr, nullptr},
        {"texture", MemberKindObject, 0, 0, &textureIid, "a weakly held texture", MemberReadWrite, 0, &GetTexture, &SetTexture},
        {"label", MemberKindCustom, 0, 0, nullptr, "text from a getter", MemberReadOnly, 0, &GetLabel, nullptr},
        {"on_event", MemberKindCallback, VIRE_FIELD_OFFSET(BindingProbe, m_onEvent), sizeof(VireScriptCallback), nullptr, "called by fire()", MemberReadWrite, 0, nullptr, nullptr},
        {"on_tick", MemberKindCallback, VIRE_FIELD_OFFSET(BindingProbe, m_onTick), sizeof(VireScriptCallback), nullptr, "called on every tick", MemberReadWrite, 0, nullptr, nullptr},
        {nullptr, MemberKindCustom, 0, 0, nullptr, nullptr, MemberReadOnly, 0, nullptr, nullptr},
    };
    return members;
}

// Each row gives the result type, the parameter types, their number and how many of them are
// optional. fire has 2 and 2, matching "|OO" in Fire; take_u64 has 1 and 0, as its argument is
// required.
const Ve::SignatureEntry g_signatures[] = {
    {"__init__", {"None", {"int"}, 1, 1}},
    {"fire", {"int", {"long", "long"}, 2, 2}},
    {"take_u64", {"long", {"long"}, 1, 0}},
    {nullptr, {nullptr, {}, 0, 0}},
};

// Returns the same static object on each call, so the type set up in FillModule and the class id
// used by CreateProbe belong to one description. Both listed interfaces have offset 0, as
// IBindingProbe is the first base and itself starts with IRoot.
const ClassInfo& BindingProbe::ClassDescription() {
    static const Ve::InterfaceEntry interfaces[] = {{&kIID_IRoot, 0}, {&kIID_IBindingProbe, 0}, {nullptr, 0}};
    static ClassInfo info{Ve::Clsid("_vire_probe", "Probe"), kIID_IBindingProbe, "", interfaces, Members(), g_methods,
                          {0, 0, 0}, nullptr, 0, {}};
    info.signatures.map = g_signatures;
    return info;
}

// Creates by class id and passes the script's arguments on; the type argument is not used.
// FillModule registers Probe::Create for this class.
PyObject* CreateProbe(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return VireCreateInstanceFromPython(BindingProbe::ClassDescription().clsid, args, kwargs);
}

PyObject* Alive(PyObject*, PyObject*) { return VirePy_IntFromLong(g_alive); }

PyObject* UsableCores(PyObject*, PyObject*) { return VirePy_IntFromLong(static_cast<long>(NoxUsableCores())); }

// A probe made by the host, not by a script call.
PyObject* MakeProbe(PyObject*, PyObject*) {
    void* out = nullptr;
    if (!Probe::Create(kIID_IBindingProbe, &out)) return PyErr_NoMemory();
    auto* probe = static_cast<IRoot*>(out);
    PyObject* wrapped = VireWrapObjectForPython(probe);
    // Drops the creation reference, leaving the probe's life to the script object. This also runs
    // when wrapping failed, so the probe does not leak.
    probe->Release();
    return wrapped;
}

// A reference held by the host outside any script object.
IRoot* g_held = nullptr;
PyObject* Hold(PyObject*, PyObject* args) {
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O", &object)) return nullptr;
    IRoot* root = VireUnwrapObjectFromPython(object);
    // The new reference is taken before the old one is dropped. If the same object is held again
    // and g_held has its last reference, the count goes 1, 2, 1; the other way round it would
    // reach 0 and destroy the object.
    if (root) root->AddRef();
    if (g_held) g_held->Release();
    g_held = root;
    Py_RETURN_NONE;
}

// A reader thread outside the interpreter, as a player's is: it prints what it got, and is
// joined at process exit, so a reader left blocked would hang the exit.
struct BackgroundReader {
    std::thread thread;
    ~BackgroundReader() {
        // Destroying a std::thread that is still joinable ends the program, so it must be joined
        // first. If no reader was started, joinable() is false and nothing happens.
        if (thread.joinable()) thread.join();
    }
} g_reader;

PyObject* StartReader(PyObject*, PyObject* args) {
    PyObject* object = nullptr;
    unsigned int count = 0;
    if (!PyArg_ParseTuple(args, "OI", &object, &count)) return nullptr;
    IRoot* root = VireUnwrapObjectFromPython(object);
    void* face = nullptr;
    if (root == nullptr || !root->QueryInterface(VireRuntime::kIID_IVireStream, &face, VireQueryOptional))
        return PyErr_Format(PyExc_TypeError, "expected a stream");
    auto* stream = static_cast<IVireStream*>(face);  // this reference is never given back
    // Captures by value, since the thread goes on after StartReader has returned and its locals
    // are gone. The body uses no interpreter calls, because this thread does not hold the
    // interpreter lock.
    g_reader.thread = std::thread([stream, count] {
        char buffer[256];
        // Limits the request to the buffer: a count of 1000 asks for 256 bytes.
        int32_t got = stream->Read(buffer, count < sizeof buffer ? count : sizeof buffer);
        std::printf("reader got %d\n", got);
        std::fflush(stdout);
    });
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"alive", &Alive, METH_NOARGS, "probes alive"},
    {"usable_cores", &UsableCores, METH_NOARGS, "the cores the process may use (noxcore's count)"},
    {"make_probe", &MakeProbe, METH_NOARGS, "a probe created by the host"},
    {"hold", &Hold, METH_VARARGS, "hold(obj or None): keep a host reference outside the script"},
    {"start_reader", &StartReader, METH_VARARGS, "start_reader(stream, count): read on a thread of its own"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_classFunctions[] = {
    {"describe", &Describe, METH_NOARGS, "the type name"},
    {nullptr, nullptr, 0, nullptr},
};

// HUGE is 2^40, 1099511627776, and needs the 64-bit kind of enumeration. The shift has to start
// from an int64_t, as shifting a 32-bit int by 40 is undefined.
const Ve::VarChooser* Colours() {
    static const Ve::VarChooser values[] = {
        {"RED", 1, "red"}, {"GREEN", 2, "green"}, {"HUGE", int64_t{1} << 40, "beyond 32 bits"}, {nullptr, 0, nullptr}};
    return values;
}

const Ve::EnumerationEntry g_enumerations[] = {{"Colour", Ve::EnumerationOfInt64, &Colours}, {nullptr, 0, nullptr}};

// Created on the first call and then reused, so a raised error and the class in the module are the
// same object. Its base is the runtime's error, so a handler for that one catches it too.
PyObject* ProbeError() {
    static PyObject* error = VirePy_NewException("_vire_probe.ProbeError", VireGetExceptionVireStdRuntimeError());
    return error;
}

const Ve::ExceptionEntry g_exceptions[] = {{"ProbeError", &ProbeError}, {nullptr, nullptr}};

const Ve::SignatureEntry g_functionSignatures[] = {{"alive", {"int", {}, 0, 0}}, {nullptr, {nullptr, {}, 0, 0}}};

VIRE_MODULE_DEFINITION(g_definition, "_vire_probe", nullptr, nullptr);

// Accepts a null module and returns false for it. The order counts: the type and class are set up
// first, then `lumen` is imported so that the texture's type exists before the texture is wrapped.
bool FillModule(PyObject* module) {
    ClassInfo& info = const_cast<ClassInfo&>(BindingProbe::ClassDescription());
    const Ve::ClassRegistration registration{&info, &Probe::Create, 0};
    if (module == nullptr || !VireInitializePyType(info, "A host object with a member of every kind", &CreateProbe) ||
        !VeClasses->RegisterClasses(&registration, 1))
        return false;
    PyObject* lumen = PyImport_ImportModule("lumen");  // its texture type, for the shared texture
    if (lumen == nullptr) return false;
    // The import system's module table keeps `lumen` loaded, so this reference is not needed.
    Py_DECREF(lumen);
    IRoot* shared = VireRuntime::CreateTexture(1, 1);
    const Ve::NamedObject objects[] = {{"shared_texture", shared}, {nullptr, nullptr}};
    bool filled = VireRegisterToModule(module, &registration, 1, g_functions, g_enumerations, g_classFunctions, nullptr,
                                       g_functionSignatures) &&
                  VireRegisterObjectsToModule(module, objects) && VireRegisterExceptionsToModule(module, g_exceptions);
    // Drops the creation reference whether or not filling succeeded; after this the texture lives
    // through the module's script object.
    if (shared) shared->Release();
    return filled;
}

}  // namespace

// A failed creation and a failed fill take the same path, as FillModule returns false for a null
// module.
VIRE_MODULE_INIT(_vire_probe) {
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    if (!FillModule(module)) module = VirePy_ModuleFailed(module);
    VIRE_MODULE_RETURN(module);
}
