// The host's script module `sonus2`: the host audio engine. GetDirectSoundPtr and
// GetStreamPositionPtr give the addresses of its two entry points, which a script passes to an
// audio sink; the rest lets tests and the demo see what each channel played and steer it.
#include <cstdint>
#include <vector>

#include "VireDeviceControl.h"
#include "VireScript.h"

namespace {

// Turns a function's address into a Python int, so that a script can hand it on as a plain number.
// No type goes with it; how the function is to be called stands only in the docstrings below.
PyObject* AddressOf(uintptr_t address) { return PyLong_FromLongLong(static_cast<long long>(address)); }

PyObject* GetDirectSoundPtr(PyObject* /*self*/, PyObject* /*args*/) {
    return AddressOf(reinterpret_cast<uintptr_t>(VireRuntime::Sonus2GetAudioFunction()));
}

PyObject* GetStreamPositionPtr(PyObject* /*self*/, PyObject* /*args*/) {
    return AddressOf(reinterpret_cast<uintptr_t>(VireRuntime::Sonus2GetPositionFunction()));
}

// Parses the arguments of the channel functions and converts the first one to a channel number.
// The format must hold one O when second is null and two when it is given, since each O fills one
// pointer. On false the script exception is set and channel must not be used. What lands in
// *second is a borrowed reference.
bool ChannelArgument(PyObject* args, const char* format, int32_t& channel, PyObject** second = nullptr) {
    PyObject* channelArgument = nullptr;
    if (second != nullptr ? !PyArg_ParseTuple(args, format, &channelArgument, second)
                          : !PyArg_ParseTuple(args, format, &channelArgument))
        return false;
    return VireExtractArgumentImpl(channelArgument, channel, 0);
}

PyObject* Captured(PyObject* /*self*/, PyObject* args) {
    int32_t channel = 0;
    if (!ChannelArgument(args, "O:captured", channel)) return nullptr;
    // The local vector keeps the samples in place until the bytes object has copied them. Its size
    // counts floats, so 480 stereo frames are 960 floats and give 3840 bytes.
    const std::vector<float> played = VireRuntime::Sonus2Captured(channel);
    return VirePy_BytesFromStringAndSize(reinterpret_cast<const char*>(played.data()),
                                         static_cast<Py_ssize_t>(played.size() * sizeof(float)));
}

PyObject* Held(PyObject* /*self*/, PyObject* args) {
    int32_t channel = 0;
    if (!ChannelArgument(args, "O:held", channel)) return nullptr;
    return PyLong_FromUnsignedLong(VireRuntime::Sonus2Held(channel));
}

// (channel, floats) for the two setters.
template <void (*Set)(int32_t, uint32_t)>
PyObject* SetChannelValue(PyObject* /*self*/, PyObject* args) {
    int32_t channel = 0;
    PyObject* valueArgument = nullptr;
    uint32_t floats = 0;
    // The order matters: valueArgument is set only once the parse has succeeded. The 1 is the
    // value's argument index, as 0 is the channel's in ChannelArgument. The format names no
    // function because both setters share this template.
    if (!ChannelArgument(args, "OO", channel, &valueArgument) || !VireExtractArgumentImpl(valueArgument, floats, 1))
        return nullptr;
    Set(channel, floats);
    Py_RETURN_NONE;
}

PyObject* Reset(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::Sonus2Reset();
    Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"GetDirectSoundPtr", &GetDirectSoundPtr, METH_NOARGS,
     "GetDirectSoundPtr(): the address of the engine's audio function (data, count, channel)"},
    {"GetStreamPositionPtr", &GetStreamPositionPtr, METH_NOARGS,
     "GetStreamPositionPtr(): the address of the engine's position function (channel)"},
    {"captured", &Captured, METH_VARARGS,
     "captured(channel): what the channel played since the last reset, as interleaved stereo float32 bytes"},
    {"held", &Held, METH_VARARGS, "held(channel): floats the channel holds and has not played yet"},
    {"set_capacity", &SetChannelValue<&VireRuntime::Sonus2SetCapacity>, METH_VARARGS,
     "set_capacity(channel, floats): how many floats the channel can hold"},
    {"set_position", &SetChannelValue<&VireRuntime::Sonus2SetPosition>, METH_VARARGS,
     "set_position(channel, floats): sets the channel's position counter (it wraps at 2**32)"},
    {"reset", &Reset, METH_NOARGS, "reset(): every channel empty, at position 0, with the default capacity"},
    {nullptr, nullptr, 0, nullptr},
};

// The function table goes straight into the definition here, so creating the module is all that
// its init function has to do.
VIRE_MODULE_DEFINITION(g_definition, "sonus2", "The host audio engine: stereo float channels at 48 kHz", g_functions);

}  // namespace

VIRE_MODULE_INIT(sonus2) {
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    VIRE_MODULE_RETURN(module);
}
