// The script module `_videoplayer`: its script classes (ScriptClasses.h), the enumeration State,
// the exception VideoPlayerError, the attribute VireWrapper, and the exit handler that finishes
// the teardown of destroyed players before the interpreter finalises.
#include <array>
#include <cstddef>
#include <iterator>

#include "PlayerState.h"
#include "ScriptClasses.h"
#include "VideoPlayerDeleter.h"
#include "VideoPlayerScript.h"
#include "VireClasses.h"
#include "VireScript.h"

namespace {

constexpr size_t kClassCount = std::size(kModuleScriptClasses);
constexpr size_t kStateCount = std::size(kStateInfos);

const Ve::VarChooser* StateValues() {
    static const std::array<Ve::VarChooser, kStateCount + 1> values = [] {
        std::array<Ve::VarChooser, kStateCount + 1> list{};
        for (size_t i = 0; i < kStateCount; ++i)
            list[i] = Ve::VarChooser{kStateInfos[i].name, static_cast<int64_t>(kStateInfos[i].value),
                                     kStateInfos[i].description};
        list[kStateCount] = Ve::VarChooser{nullptr, 0, nullptr};
        return list;
    }();
    return values.data();
}

const Ve::EnumerationEntry g_enumerations[] = {
    {"State", Ve::EnumerationOfInt64, &StateValues},
    {nullptr, 0, nullptr},
};

const Ve::ExceptionEntry g_exceptions[] = {
    {"VideoPlayerError", &VideoPlayerScript::Error},
    {nullptr, nullptr},
};

// Kept for the life of the process: the registry and the script types refer to them.
Ve::ClassRegistration g_registrations[kClassCount];

// Python 2.7 never unloads the module, and players still alive are destroyed while the
// interpreter finalises, after the exit handlers and without further ticks: the pending
// teardowns are finished here (the host has ended the streams their readers could wait on), and
// the later ones happen at once.
void ShutDownPlayers() { VideoPlayerDeleter::Shutdown(); }

bool RegisterExitHandler() {
    if (VireRegisterExitHandler(&ShutDownPlayers)) return true;
    PyErr_SetString(PyExc_RuntimeError, "could not register the exit handler of _videoplayer");
    return false;
}

bool BuildClasses() {
    for (size_t i = 0; i < kClassCount; ++i) {
        const ScriptClass scriptClass = kModuleScriptClasses[i]();
        if (!scriptClass.initializeType()) return false;
        g_registrations[i] = scriptClass.registration;
    }
    if (VeClasses->RegisterClasses(g_registrations, kClassCount)) return true;
    PyErr_SetString(PyExc_RuntimeError, "could not register the classes of _videoplayer");
    return false;
}

bool AddWrapperType(PyObject* module) {
    PyObject* wrapper = reinterpret_cast<PyObject*>(VePyTypePtr);
    Py_INCREF(wrapper);
    if (PyModule_AddObject(module, "VireWrapper", wrapper) == 0) return true;
    Py_DECREF(wrapper);
    return false;
}

VIRE_MODULE_DEFINITION(g_definition, "_videoplayer", nullptr, nullptr);

PyObject* InitializeModule() {
    if (!BuildClasses()) return nullptr;
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    const bool filled =
        module != nullptr &&
        VireRegisterToModule(module, g_registrations, kClassCount, nullptr, g_enumerations, nullptr, nullptr, nullptr) &&
        VireRegisterObjectsToModule(module, nullptr) && VireRegisterExceptionsToModule(module, g_exceptions) &&
        AddWrapperType(module) && RegisterExitHandler();
    return filled ? module : VirePy_ModuleFailed(module);
}

}  // namespace

VIRE_MODULE_INIT(_videoplayer) {
    PyObject* module = InitializeModule();
    VIRE_MODULE_RETURN(module);
}
