// The host's script module `lumen`: LumTextureRes, a texture in memory whose pixels and
// average colour scripts read back and whose validity they can switch off.
#include "ModuleSupport.h"
#include "VireClasses.h"
#include "VireRuntimeObjects.h"

namespace {

using VireModules::FaceOf;

// Every caller hands null straight back to the interpreter, which takes it as a raised exception,
// so a failed lookup has to leave one set.
ILumTextureProbe* TextureOf(PyObject* self) { return FaceOf<ILumTextureProbe>(self, VireRuntime::kIID_ILumTextureProbe); }

// Runs on an object that already exists, so it sizes the texture rather than making it. A width or
// height of 0 passes the check here and is left to Resize.
PyObject* TextureInit(PyObject* self, PyObject* args) {
    PyObject* widthArgument = nullptr;
    PyObject* heightArgument = nullptr;
    if (!PyArg_ParseTuple(args, "OO:LumTextureRes", &widthArgument, &heightArgument)) return nullptr;
    int32_t width = 0, height = 0;
    if (!VireExtractArgumentImpl(widthArgument, width, 0) || !VireExtractArgumentImpl(heightArgument, height, 1))
        return nullptr;
    // Checked ahead of Resize, which also answers false for a negative size; without this the
    // script would get a MemoryError for a bad argument.
    if (width < 0 || height < 0) return PyErr_Format(PyExc_ValueError, "texture size %dx%d is negative", width, height);
    ILumTextureProbe* texture = TextureOf(self);
    if (texture == nullptr) return nullptr;
    // A failed Resize leaves the texture unchanged, so calling __init__ again with too large a
    // size keeps the old pixels.
    if (!texture->Resize(width, height)) return PyErr_Format(PyExc_MemoryError, "no storage for a %dx%d texture", width, height);
    Py_RETURN_NONE;
}

PyObject* TexturePixels(PyObject* self, PyObject* /*args*/) {
    ILumTextureProbe* texture = TextureOf(self);
    if (texture == nullptr) return nullptr;
    // Widened before multiplying: 32768 x 16384 pixels take 2147483648 bytes, one more than a
    // 32-bit int can hold.
    Py_ssize_t bytes = static_cast<Py_ssize_t>(texture->GetWidth()) * texture->GetHeight() * 4;
    return VirePy_BytesFromStringAndSize(reinterpret_cast<const char*>(texture->GetPixels()), bytes);
}

PyObject* GetWidth(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    return texture ? VirePy_IntFromLong(texture->GetWidth()) : nullptr;
}

PyObject* GetHeight(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    return texture ? VirePy_IntFromLong(texture->GetHeight()) : nullptr;
}

PyObject* GetValid(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    return texture ? PyBool_FromLong(texture->IsValid()) : nullptr;
}

// Answers None on success and null on failure, unlike a plain CPython setter, which returns 0 or
// -1.
PyObject* SetValid(PyObject* self, PyObject* value) {
    ILumTextureProbe* texture = TextureOf(self);
    bool valid = false;
    if (texture == nullptr || !VireExtractArgumentImpl(value, valid, 2)) return nullptr;
    texture->SetValid(valid);
    Py_RETURN_NONE;
}

PyObject* GetAverageColour(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    if (texture == nullptr) return nullptr;
    float rgba[4];
    texture->GetAverageColour(rgba);
    // The order is r, g, b, a, whereas pixels() gives each pixel as b, g, r, a.
    return Py_BuildValue("(dddd)", double{rgba[0]}, double{rgba[1]}, double{rgba[2]}, double{rgba[3]});
}

PyObject* GetWrites(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    return texture ? VirePy_IntFromInt64(texture->GetWriteCount()) : nullptr;
}

PyObject* GetWriteNs(PyObject* self) {
    ILumTextureProbe* texture = TextureOf(self);
    // Needs 64 bits: 2^31 nanoseconds is only about 2.1 seconds, and long has 32 bits on Windows.
    return texture ? VirePy_IntFromInt64(texture->GetWriteNs()) : nullptr;
}

PyMethodDef g_methods[] = {
    {"__init__", &TextureInit, METH_VARARGS, "LumTextureRes(width, height): a BGRA8 texture of zero bytes"},
    {"pixels", &TexturePixels, METH_NOARGS, "pixels() -> bytes: BGRA, rows top to bottom"},
    {nullptr, nullptr, 0, nullptr},
};

// Each value comes from a getter, so the offsets stay 0. The null name ends the table; loops over
// members stop there.
const MemberEntry g_members[] = {
    {"width", MemberKindInteger, 0, 0, nullptr, "Width in pixels (read only)", MemberReadOnly, 0, &GetWidth, nullptr},
    {"height", MemberKindInteger, 0, 0, nullptr, "Height in pixels (read only)", MemberReadOnly, 0, &GetHeight, nullptr},
    {"valid", MemberKindBool, 0, 0, nullptr, "Whether the texture can be used; False makes IsValid false",
     MemberReadWrite, 0, &GetValid, &SetValid},
    {"average_colour", MemberKindCustom, 0, 0, nullptr, "The average colour set last, (r, g, b, a)", MemberReadOnly, 0,
     &GetAverageColour, nullptr},
    {"writes", MemberKindInteger, 0, 0, nullptr, "Count of WriteRegion calls", MemberReadOnly, 0, &GetWrites, nullptr},
    {"write_ns", MemberKindInteger, 0, 0, nullptr, "Wall time spent in WriteRegion calls, in nanoseconds",
     MemberReadOnly, 0, &GetWriteNs, nullptr},
    {nullptr, MemberKindCustom, 0, 0, nullptr, nullptr, MemberReadOnly, 0, nullptr, nullptr},
};

// Keyed by the method names in g_methods, so a change to a method there needs one here too.
const Ve::SignatureEntry g_signatures[] = {
    {"__init__", {"None", {"int", "int"}, 2, 0}},
    {"pixels", {"bytes", {}, 0, 0}},
    {nullptr, {nullptr, {}, 0, 0}},
};

// The requested type is ignored; the class id alone decides what is made. The arguments travel on
// to TextureInit through the "__init__" entry.
PyObject* CreateTexture(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
    return VireCreateInstanceFromPython(VireRuntime::LumTextureClass().clsid, args, kwargs);
}

VIRE_MODULE_DEFINITION(g_definition, "lumen", "The host renderer's texture resources", nullptr);

// The tables must be in place before VireInitializePyType builds the type from the class
// description. That description keeps pointers to them, so they have to last as long as the
// process.
bool FillModule(PyObject* module) {
    ClassInfo& info = VireRuntime::LumTextureClass();
    info.methods = g_methods;
    info.members = g_members;
    info.signatures.map = g_signatures;
    const Ve::ClassRegistration& registration = VireRuntime::LumTextureRegistration();
    // The chain stops at the first failure, so the class is registered only once its type is
    // built.
    return module != nullptr && VireInitializePyType(info, "LumTextureRes(width, height): a texture resource", &CreateTexture) &&
           VeClasses->RegisterClasses(&registration, 1) &&
           VireRegisterToModule(module, &registration, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

VIRE_MODULE_INIT(lumen) {
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    // Also reached when creating the module gave null, since FillModule reports that as a failure
    // too.
    if (!FillModule(module)) module = VirePy_ModuleFailed(module);
    VIRE_MODULE_RETURN(module);
}
