/*
 * Lets scripts inspect and steer the virtual waveOut device through small functions that pass each
 * call on to VireRuntime. Reading functions ask the runtime for its current data and turn it into
 * script values; switches convert their one argument and hand it over. No state is kept here, so
 * what a script sees depends on the device and on earlier calls to the switches.
 * AddWaveOutFunctions puts the functions into a module that already exists, by walking the table.
 */
#include "WaveOutScript.h"

#include "VireDeviceControl.h"

namespace {

// (channels, rate, samples): the samples as interleaved 16-bit little-endian bytes.
PyObject* WaveOutCapture(PyObject* /*self*/, PyObject* /*args*/) {
    // One call supplies channels, rate and samples, so the three values in the tuple come from the
    // same capture.
    const VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    // Copies the samples' memory as it stands, so the byte order is the machine's own. The length
    // is in bytes: 480 samples of 16 bits give 960.
    PyObject* samples = VirePy_BytesFromStringAndSize(reinterpret_cast<const char*>(capture.samples.data()),
                                                      static_cast<Py_ssize_t>(capture.samples.size() * sizeof(int16_t)));
    if (samples == nullptr) return nullptr;
    PyObject* result = Py_BuildValue("(IIO)", capture.channels, capture.sampleRate, samples);
    // "O" in Py_BuildValue adds a reference for the tuple, so the local one is dropped whether or
    // not the tuple could be made.
    Py_DECREF(samples);
    return result;
}

// (format tag, channel mask) of the most recently opened device.
PyObject* WaveOutFormat(PyObject* /*self*/, PyObject* /*args*/) {
    const VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    return Py_BuildValue("(II)", capture.formatTag, capture.channelMask);
}

PyObject* WaveOutClearCapture(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::WaveOutClearCapture();
    Py_RETURN_NONE;
}

PyObject* WaveOutRefuseOpen(PyObject* /*self*/, PyObject* args) {
    PyObject* on = nullptr;
    bool refuse = false;
    if (!PyArg_ParseTuple(args, "O:waveout_refuse_open", &on) || !VireExtractArgumentImpl(on, refuse, 0)) return nullptr;
    VireRuntime::WaveOutRefuseOpen(refuse);
    Py_RETURN_NONE;
}

// Passes n on unchanged. With 3, the next two writes still work and the third and later ones fail.
PyObject* WaveOutFailWrites(PyObject* /*self*/, PyObject* args) {
    PyObject* from = nullptr;
    uint32_t nth = 0;
    if (!PyArg_ParseTuple(args, "O:waveout_fail_writes", &from) || !VireExtractArgumentImpl(from, nth, 0)) return nullptr;
    VireRuntime::WaveOutFailWrites(nth);
    Py_RETURN_NONE;
}

// Buffers written to the most recently opened device that it has not finished playing.
PyObject* WaveOutQueued(PyObject* /*self*/, PyObject* /*args*/) {
    return PyLong_FromUnsignedLong(VireRuntime::WaveOutState().queuedBuffers);
}

PyMethodDef g_functions[] = {
    {"waveout_capture", &WaveOutCapture, METH_NOARGS,
     "waveout_capture(): what the virtual waveOut device played since the capture was cleared, as\n"
     "(channels, rate, interleaved 16-bit little-endian samples as bytes)"},
    {"waveout_format", &WaveOutFormat, METH_NOARGS,
     "waveout_format(): (format tag, channel mask) of the most recently opened waveOut device; the mask is 0\n"
     "unless the format is WAVE_FORMAT_EXTENSIBLE (0xFFFE)"},
    {"waveout_clear_capture", &WaveOutClearCapture, METH_NOARGS, "waveout_clear_capture(): forget what was played"},
    {"waveout_queued", &WaveOutQueued, METH_NOARGS,
     "waveout_queued(): buffers written to the newest open waveOut device and not yet played"},
    {"waveout_refuse_open", &WaveOutRefuseOpen, METH_VARARGS,
     "waveout_refuse_open(on): make opening the waveOut device fail, as on a machine without one"},
    {"waveout_fail_writes", &WaveOutFailWrites, METH_VARARGS,
     "waveout_fail_writes(n): make every waveOut write from the nth after this call on fail, as when the\n"
     "device goes away during playback (0: none fails)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace VireModules {

// Adds the functions one at a time to a finished module. On failure the ones added so far stay in
// it, and the caller has to discard the module.
bool AddWaveOutFunctions(PyObject* module) {
    for (PyMethodDef* function = g_functions; function->ml_name != nullptr; ++function) {
        PyObject* callable = PyCFunction_New(function, nullptr);
        if (callable == nullptr) return false;
        if (PyModule_AddObject(module, function->ml_name, callable) != 0) {
            // PyModule_AddObject takes over the reference only on success, so after a failure it
            // is still ours to drop.
            Py_DECREF(callable);
            return false;
        }
    }
    return true;
}

}  // namespace VireModules
