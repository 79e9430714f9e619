// The host's script module `vire`: streams, the host tick, the runtime clock, and what the
// runtime recorded (statistics, log, memory, zones, mutexes, instance counts), plus the
// allocation failure switch; and the virtual waveOut device (WaveOutScript.h).
#include <cerrno>

#include "ModuleSupport.h"
#include "VireClasses.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "VireStreams.h"
#include "VireTime.h"
#include "WaveOutScript.h"

namespace {

using VireModules::HandOver;

// Opens the file through the runtime and gives the new stream to HandOver, which wraps it and
// drops the creation reference. The name after the colon in the format is what the interpreter
// prints in its argument errors.
PyObject* OpenStream(PyObject* /*self*/, PyObject* args) {
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "s:open_stream", &path)) return nullptr;
    // The failure code comes back through `error`. It is copied into errno because
    // PyErr_SetFromErrnoWithFilename reads errno to build the IOError, so nothing that could
    // change errno may come between the two lines.
    int error = 0;
    IVireStream* stream = VireRuntime::OpenFileStream(path, &error);
    if (stream == nullptr) {
        errno = error;
        return PyErr_SetFromErrnoWithFilename(PyExc_IOError, path);
    }
    return HandOver(stream, "a file stream");
}

// Takes the argument as a plain object and lets VirePy_GetBytes decide whether it can be read as
// bytes.
PyObject* MemoryStream(PyObject* /*self*/, PyObject* args) {
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "O:memory_stream", &data)) return nullptr;
    Py_buffer view;
    if (!VirePy_GetBytes(data, &view)) return nullptr;
    IVireStream* stream = VireRuntime::CreateMemoryStream(view.buf, static_cast<size_t>(view.len));
    // The buffer is given back as soon as the stream has been made, on success and failure alike,
    // so the stream must not point into `view` after this. A null stream becomes a MemoryError in
    // HandOver.
    PyBuffer_Release(&view);
    return HandOver(stream, "a memory stream");
}

// Runs the listeners first and looks for errors afterwards, because Tick itself returns nothing.
// Returning None while a script error is set would break the interpreter's calling rule, so both
// checks must stay ahead of Py_RETURN_NONE.
PyObject* Tick(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::Tick();
    if (VireRestoreCallbackExit()) return nullptr;  // Ctrl-C or exit in a callback: as if raised here
    if (PyErr_Occurred()) return nullptr;           // a listener left a script error behind
    Py_RETURN_NONE;
}

PyObject* ListenerCount(PyObject* /*self*/, PyObject* /*args*/) {
    return VirePy_IntFromInt64(static_cast<long long>(VireRuntime::ListenerCount()));
}

// The flag is parsed as a plain object and then converted by the binding's own
// VireExtractArgumentImpl. The || skips the conversion when parsing has failed, as `on` is still
// null then.
PyObject* SetManualClock(PyObject* /*self*/, PyObject* args) {
    PyObject* on = nullptr;
    bool manual = false;
    if (!PyArg_ParseTuple(args, "O:set_manual_clock", &on) || !VireExtractArgumentImpl(on, manual, 0)) return nullptr;
    VireRuntime::SetManualClock(manual);
    Py_RETURN_NONE;
}

// Takes nanoseconds, while timestamp() counts in 10 MHz ticks of 100 ns each:
// advance_clock(1000000) stands for 10000 ticks.
PyObject* AdvanceClock(PyObject* /*self*/, PyObject* args) {
    PyObject* ns = nullptr;
    uint64_t nanoseconds = 0;
    if (!PyArg_ParseTuple(args, "O:advance_clock", &ns) || !VireExtractArgumentImpl(ns, nanoseconds, 0)) return nullptr;
    VireRuntime::AdvanceClockNs(nanoseconds);
    Py_RETURN_NONE;
}

PyObject* Timestamp(PyObject* /*self*/, PyObject* /*args*/) { return PyLong_FromUnsignedLongLong(NoxGetTimestamp()); }

// Builds the dict entry by entry. After a failure `result` is cleared to null, so the remaining
// passes create nothing and the function returns null with the script exception still set. No
// entries at all give an empty dict.
PyObject* Statistics(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyDict_New();
    for (const auto& entry : VireRuntime::Statistics()) {
        PyObject* value = result ? PyFloat_FromDouble(entry.second) : nullptr;
        if (value == nullptr || PyDict_SetItemString(result, entry.first.c_str(), value) != 0) Py_CLEAR(result);
        // PyDict_SetItemString takes a reference of its own, so the one from PyFloat_FromDouble is
        // dropped here in both cases. The X form is needed because `value` is null once something
        // has failed.
        Py_XDECREF(value);
    }
    return result;
}

// Same failure pattern as Statistics, with a list: PyList_Append does not take over the item's
// reference, so it is dropped after each pass. The order of the lines is kept.
PyObject* LogLines(PyObject* /*self*/, PyObject* /*args*/) {
    auto lines = VireRuntime::LogLines();
    PyObject* result = PyList_New(0);
    for (const auto& line : lines) {
        PyObject* item = result ? Py_BuildValue("(sss)", line.facility.c_str(), line.channel.c_str(), line.text.c_str())
                                : nullptr;
        if (item == nullptr || PyList_Append(result, item) != 0) Py_CLEAR(result);
        Py_XDECREF(item);
    }
    return result;
}

PyObject* ClearLog(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::ClearLog();
    Py_RETURN_NONE;
}

PyObject* EchoLog(PyObject* /*self*/, PyObject* args) {
    PyObject* on = nullptr;
    bool echo = false;
    if (!PyArg_ParseTuple(args, "O:echo_log", &on) || !VireExtractArgumentImpl(on, echo, 0)) return nullptr;
    VireRuntime::EchoLog(echo);
    Py_RETURN_NONE;
}

PyObject* Memory(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyDict_New();
    for (const auto& entry : VireRuntime::MemoryByTag()) {
        // "K" reads an unsigned long long from a variable argument list, where nothing is
        // converted to fit the format. The casts make the argument width right whatever type the
        // counters have.
        PyObject* value = result ? Py_BuildValue("(KK)", static_cast<unsigned long long>(entry.second.liveBlocks),
                                                 static_cast<unsigned long long>(entry.second.liveBytes))
                                 : nullptr;
        if (value == nullptr || PyDict_SetItemString(result, entry.first.c_str(), value) != 0) Py_CLEAR(result);
        Py_XDECREF(value);
    }
    return result;
}

// The count goes through the binding's conversion to 32 bits. The final 1 is its zero-based
// position, since the tag is argument 0.
PyObject* FailAllocations(PyObject* /*self*/, PyObject* args) {
    const char* tag = nullptr;
    PyObject* countArgument = nullptr;
    uint32_t count = 0;
    if (!PyArg_ParseTuple(args, "sO:fail_allocations", &tag, &countArgument) ||
        !VireExtractArgumentImpl(countArgument, count, 1))
        return nullptr;
    VireRuntime::FailAllocations(tag, count);
    Py_RETURN_NONE;
}

PyObject* Zones(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyList_New(0);
    for (const auto& zone : VireRuntime::Zones()) {
        PyObject* item = result ? VirePy_StringFromString(zone.c_str()) : nullptr;
        if (item == nullptr || PyList_Append(result, item) != 0) Py_CLEAR(result);
        Py_XDECREF(item);
    }
    return result;
}

// The keys are integers, not text, so PyDict_SetItem is used and two new references have to be
// handled.
PyObject* ZoneThreads(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyDict_New();
    for (const auto& entry : VireRuntime::ZoneThreads()) {
        PyObject* key = result ? PyLong_FromUnsignedLongLong(entry.first) : nullptr;
        // Made when the key exists, so testing `value` alone in the next line covers a failure of
        // either one.
        PyObject* value = key ? VirePy_StringFromString(entry.second.c_str()) : nullptr;
        if (value == nullptr || PyDict_SetItem(result, key, value) != 0) Py_CLEAR(result);
        // PyDict_SetItem keeps its own references to both key and value; without these two lines
        // each entry would leak a pair of objects.
        Py_XDECREF(key);
        Py_XDECREF(value);
    }
    return result;
}

PyObject* Mutexes(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyList_New(0);
    for (const auto& mutex : VireRuntime::Mutexes()) {
        PyObject* item = result ? Py_BuildValue("(ss)", mutex.first.c_str(), mutex.second.c_str()) : nullptr;
        if (item == nullptr || PyList_Append(result, item) != 0) Py_CLEAR(result);
        Py_XDECREF(item);
    }
    return result;
}

PyObject* InstanceCounts(PyObject* /*self*/, PyObject* /*args*/) {
    PyObject* result = PyDict_New();
    for (const auto& entry : VireRuntime::InstanceCounts()) {
        PyObject* value = result ? VirePy_IntFromInt64(entry.second) : nullptr;
        if (value == nullptr || PyDict_SetItemString(result, entry.first.c_str(), value) != 0) Py_CLEAR(result);
        Py_XDECREF(value);
    }
    return result;
}

PyObject* EndGrowingStreams(PyObject* /*self*/, PyObject* /*args*/) {
    VireRuntime::EndAllGrowingStreams();
    Py_RETURN_NONE;
}

// Function objects made from such a table keep pointers to its rows, so it must have static
// lifetime. The row of nulls ends it.
PyMethodDef g_functions[] = {
    {"open_stream", &OpenStream, METH_VARARGS, "open_stream(path): a stream over a file; IOError when it cannot be opened"},
    {"memory_stream", &MemoryStream, METH_VARARGS, "memory_stream(data): a stream over a copy of a byte string"},
    {"tick", &Tick, METH_NOARGS, "tick(): one host tick: every registered listener's OnTick, on this thread"},
    {"listener_count", &ListenerCount, METH_NOARGS, "listener_count(): listeners registered with the tick pump"},
    {"set_manual_clock", &SetManualClock, METH_VARARGS,
     "set_manual_clock(on): freeze the runtime clock; it then moves only through advance_clock"},
    {"advance_clock", &AdvanceClock, METH_VARARGS, "advance_clock(ns): move the manual clock by nanoseconds"},
    {"timestamp", &Timestamp, METH_NOARGS, "timestamp(): the runtime clock in 10 MHz ticks"},
    {"statistics", &Statistics, METH_NOARGS, "statistics(): dict of statistics entry name -> accumulated value"},
    {"log_lines", &LogLines, METH_NOARGS, "log_lines(): the channel log as (facility, channel, text) tuples"},
    {"clear_log", &ClearLog, METH_NOARGS, "clear_log(): forget the log lines so far"},
    {"echo_log", &EchoLog, METH_VARARGS, "echo_log(on): also print every new log line to stderr"},
    {"memory", &Memory, METH_NOARGS, "memory(): dict of allocation tag -> (live blocks, live bytes)"},
    {"fail_allocations", &FailAllocations, METH_VARARGS,
     "fail_allocations(tag, count): the next count tracked allocations with that tag fail (0 clears)"},
    {"zones", &Zones, METH_NOARGS, "zones(): the profiler zone names seen"},
    {"zone_threads", &ZoneThreads, METH_NOARGS,
     "zone_threads(): dict of operating-system thread id -> the first profiler zone entered on it"},
    {"mutexes", &Mutexes, METH_NOARGS, "mutexes(): registered mutexes as (owner, member)"},
    {"instance_counts", &InstanceCounts, METH_NOARGS, "instance_counts(): dict of 'module.class' -> live instances"},
    {"end_growing_streams", &EndGrowingStreams, METH_NOARGS,
     "end_growing_streams(): end every growing stream (as at interpreter shutdown)"},
    {nullptr, nullptr, 0, nullptr},
};

// Each row pairs a script name with a function that returns the exception, so no script object is
// needed while the program's static data is set up.
const Ve::ExceptionEntry g_exceptions[] = {
    {"VireRuntimeError", &VireGetExceptionVireStdRuntimeError},
    {nullptr, nullptr},
};

// The null at the end is the function table: InitializeModule adds the functions itself, through
// VireRegisterToModule.
VIRE_MODULE_DEFINITION(g_definition, "vire", "The host runtime: streams, tick, clock and diagnostics", nullptr);

// Builds the stream types before anything refers to them, registers the growing stream class, then
// creates and fills the module. Failures before the module exists return null directly; later ones
// go through VirePy_ModuleFailed.
PyObject* InitializeModule() {
    if (!VireModules::BuildStreamTypes()) return nullptr;
    // The null second field means that file and memory streams have no creation function here:
    // scripts get them from open_stream and memory_stream.
    const Ve::ClassRegistration registrations[] = {
        {&VireRuntime::FileStreamClass(), nullptr, 0},
        {&VireRuntime::MemoryStreamClass(), nullptr, 0},
        VireRuntime::GrowingStreamRegistration(),
    };
    // Passes one row, index 2, the growing stream. The position matters: a row inserted before it
    // would change what is registered. All three rows are still used below to fill the module.
    if (!VeClasses->RegisterClasses(&registrations[2], 1)) {
        PyErr_SetString(PyExc_RuntimeError, "could not register the stream classes");
        return nullptr;
    }
    PyObject* module = VIRE_MODULE_CREATE(g_definition);
    if (module == nullptr) return nullptr;
    // PyModule_AddObject takes over a reference when it succeeds. This one is for the module, so
    // that the runtime's own reference to the shared type stays intact.
    Py_INCREF(VePyTypePtr);
    // The && chain stops at the first step that fails, so later steps do not run with a script
    // exception already set.
    bool filled = VireRegisterToModule(module, registrations, 3, g_functions, nullptr, nullptr,
                                       VireModules::StreamFunctions(), nullptr) &&
                  VireRegisterExceptionsToModule(module, g_exceptions) &&
                  VireModules::AddWaveOutFunctions(module) &&
                  PyModule_AddObject(module, "VireWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)) == 0;
    return filled ? module : VirePy_ModuleFailed(module);
}

}  // namespace

VIRE_MODULE_INIT(vire) {
    PyObject* module = InitializeModule();
    VIRE_MODULE_RETURN(module);
}
