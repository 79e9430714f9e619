/*
 * Connects a script's construction call to Sonus2Sink: the arguments are checked and converted one
 * after another, and the sink gets its engine in a single call at the end.
 */
#include "Sonus2SinkScript.h"

#include <cstdint>

#include "ScriptArguments.h"
#include "ScriptClass.h"
#include "Sonus2Sink.h"

namespace {

using ScriptArguments::CheckCount;
using ScriptArguments::ItemOrNull;

// Sonus2Sink(audio_function, audio_position_function, channel). The addresses keep their full
// width: on a 64-bit host a truncated one would be called.
PyObject* Initialize(PyObject* self, PyObject* args) {
    // A null object and one of another class both give null here, so both end in the TypeError.
    auto* sink = dynamic_cast<Sonus2Sink*>(VireUnwrapObjectFromPython(self));
    if (sink == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a _videoplayer.Sonus2Sink");
        return nullptr;
    }
    if (!ScriptArguments::IsOnScriptThread(*sink, "Sonus2Sink") || !CheckCount(args, 3, 0)) return nullptr;
    int64_t audioFunction = 0;
    int64_t positionFunction = 0;
    int32_t channel = 0;
    // Stops at the first argument that fails, so a refused call leaves the sink's engine
    // unchanged.
    if (!VireExtractArgumentImpl(ItemOrNull(args, 0), audioFunction, 0) ||
        !VireExtractArgumentImpl(ItemOrNull(args, 1), positionFunction, 1) ||
        !VireExtractArgumentImpl(ItemOrNull(args, 2), channel, 2))
        return nullptr;
    // An address of 0 becomes a null pointer, which makes HasEngine false: with (0, 0, 0) the sink
    // plays on its silent clock.
    sink->SetEngine(reinterpret_cast<Sonus2AudioFunction>(static_cast<intptr_t>(audioFunction)),
                    reinterpret_cast<Sonus2PositionFunction>(static_cast<intptr_t>(positionFunction)), channel);
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"__init__", &Initialize, METH_VARARGS,
     "Creates an audio sink for sonus2.\n"
     ":param audio_function: The magic thing you get from sonus2.GetDirectSoundPtr()\n"
     ":param audio_position_function: The magic thing you get from sonus2.GetStreamPositionPtr()\n"
     ":param channel: Audio channel index"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool Sonus2SinkScript::InitializeType() {
    // Must come before InitializeScriptType, which builds the type from this description.
    Sonus2Sink::ClassDescription().methods = g_methods;
    return InitializeScriptType<Sonus2Sink>();
}
