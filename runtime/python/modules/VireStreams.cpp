// The script face of the runtime's streams: read, seek, tell and size on every stream, and
// append and end on a growing stream. read lets go of the interpreter lock while it waits, so
// other threads (the one appending, say) run meanwhile.
#include "ModuleSupport.h"
#include "VireRuntimeObjects.h"
#include "VireStreams.h"

namespace {

using VireModules::FaceOf;

// Reads straight into a new bytes object of the full requested size and then shrinks it to what
// arrived, which saves a second copy. The arguments and the stream are checked first, so a bad
// call allocates nothing.
PyObject* StreamRead(PyObject* self, PyObject* args) {
    PyObject* countArgument = nullptr;
    if (!PyArg_ParseTuple(args, "O:read", &countArgument)) return nullptr;
    uint32_t count = 0;
    if (!VireExtractArgumentImpl(countArgument, count, 0)) return nullptr;
    // Read reports its result as a signed 32-bit number with negative values for errors, so a
    // larger count could not be reported back. 4294967295 fits the uint32_t argument and is
    // stopped here; 2147483647 is still accepted.
    if (count > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "argument 0: at most 2147483647 bytes at a time");
    IVireStream* stream = FaceOf<IVireStream>(self, VireRuntime::kIID_IVireStream);
    if (stream == nullptr) return nullptr;
    PyObject* bytes = VirePy_BytesFromStringAndSize(nullptr, static_cast<Py_ssize_t>(count));
    if (bytes == nullptr) return nullptr;
    // The pointer is fetched while the interpreter lock is still held. No other code has seen the
    // new object yet, so the stream can fill it with the lock released.
    char* buffer = VirePy_BytesAsString(bytes);
    int32_t delivered;
    Py_BEGIN_ALLOW_THREADS
    delivered = stream->Read(buffer, count);
    Py_END_ALLOW_THREADS
    if (delivered < 0) {
        Py_DECREF(bytes);
        return PyErr_Format(PyExc_IOError, "read failed (%d)", delivered);
    }
    // Asking for 4096 bytes with 100 left gives a result of 100 bytes, and 0 delivered gives an
    // empty one. Resizing in place is allowed because this is the sole reference to the object.
    if (VirePy_BytesResize(&bytes, delivered) != 0) return nullptr;
    return bytes;
}

// Moves the position and returns the new one. The origin stays 0, the start, when the script
// leaves it out. A refused seek comes back as the number -1 and raises no exception, so callers
// have to check the result.
PyObject* StreamSeek(PyObject* self, PyObject* args) {
    PyObject* offsetArgument = nullptr;
    PyObject* originArgument = nullptr;
    if (!PyArg_ParseTuple(args, "O|O:seek", &offsetArgument, &originArgument)) return nullptr;
    int32_t offset = 0;
    int32_t origin = 0;
    if (!VireExtractArgumentImpl(offsetArgument, offset, 0)) return nullptr;
    if (originArgument != nullptr && !VireExtractArgumentImpl(originArgument, origin, 1)) return nullptr;
    IVireStream* stream = FaceOf<IVireStream>(self, VireRuntime::kIID_IVireStream);
    if (stream == nullptr) return nullptr;
    int32_t position;
    Py_BEGIN_ALLOW_THREADS  // a growing stream waits for its end when seeking from there
    position = stream->Seek(offset, origin);
    Py_END_ALLOW_THREADS
    return VirePy_IntFromLong(position);
}

PyObject* StreamTell(PyObject* self, PyObject* /*args*/) {
    IVireStream* stream = FaceOf<IVireStream>(self, VireRuntime::kIID_IVireStream);
    return stream ? VirePy_IntFromLong(stream->Tell()) : nullptr;
}

PyObject* StreamSize(PyObject* self, PyObject* /*args*/) {
    IVireStream* stream = FaceOf<IVireStream>(self, VireRuntime::kIID_IVireStream);
    return stream ? VirePy_IntFromLong(stream->GetSize()) : nullptr;
}

// Appends a copy-free view of the script's bytes and turns the stream's plain false into the
// matching exception: ValueError when the stream has ended, MemoryError otherwise.
PyObject* GrowingAppend(PyObject* self, PyObject* args) {
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "O:append", &data)) return nullptr;
    IVireGrowingStream* stream = FaceOf<IVireGrowingStream>(self, VireRuntime::kIID_IVireGrowingStream);
    Py_buffer view;
    // The stream is checked first, so the view is acquired only when the call can go on, and each
    // path after this line releases it once.
    if (stream == nullptr || !VirePy_GetBytes(data, &view)) return nullptr;
    bool appended = stream->Append(view.buf, static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    if (appended) Py_RETURN_NONE;
    // Append says only that it failed, so the reason is asked for afterwards.
    if (stream->IsEnded()) return PyErr_Format(PyExc_ValueError, "the stream has ended");
    return PyErr_NoMemory();
}

PyObject* GrowingEnd(PyObject* self, PyObject* /*args*/) {
    IVireGrowingStream* stream = FaceOf<IVireGrowingStream>(self, VireRuntime::kIID_IVireGrowingStream);
    if (stream == nullptr) return nullptr;
    stream->End();
    Py_RETURN_NONE;
}

PyObject* GetEnded(PyObject* self) {
    IVireGrowingStream* stream = FaceOf<IVireGrowingStream>(self, VireRuntime::kIID_IVireGrowingStream);
    return stream ? PyBool_FromLong(stream->IsEnded()) : nullptr;
}

// Readers wait without the interpreter lock, so the number can already have changed when the
// script looks at it.
PyObject* GetWaitingReaders(PyObject* self) {
    IVireGrowingStream* stream = FaceOf<IVireGrowingStream>(self, VireRuntime::kIID_IVireGrowingStream);
    return stream ? VirePy_IntFromLong(stream->GetWaitingReaders()) : nullptr;
}

// StreamFunctions refers to these entries by index, 0 to 3. A new method or a changed order has to
// be carried over there.
PyMethodDef g_streamMethods[] = {
    {"read", &StreamRead, METH_VARARGS,
     "read(count) -> bytes: up to count bytes; fewer only at the end of the data (a growing stream waits)"},
    {"seek", &StreamSeek, METH_VARARGS,
     "seek(offset, origin=0) -> int: origin 0 start, 1 current, 2 end; the new position or -1"},
    {"tell", &StreamTell, METH_NOARGS, "tell() -> int: the current position"},
    {"size", &StreamSize, METH_NOARGS, "size() -> int: the size (of a growing stream: the bytes so far)"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_growingMethods[] = {
    {"append", &GrowingAppend, METH_VARARGS, "append(data): adds bytes at the end and wakes waiting readers"},
    {"end", &GrowingEnd, METH_NOARGS, "end(): no more data; readers get what is left"},
    {nullptr, nullptr, 0, nullptr},
};

// Both values come from getters, so offset and size are 0, and there is no setter because they are
// read-only.
const MemberEntry g_growingMembers[] = {
    {"ended", MemberKindBool, 0, 0, nullptr, "True once end() was called", MemberReadOnly, 0, &GetEnded, nullptr},
    {"waiting_readers", MemberKindInteger, 0, 0, nullptr, "Readers blocked in read() or seek() right now",
     MemberReadOnly, 0, &GetWaitingReaders, nullptr},
    {nullptr, MemberKindCustom, 0, 0, nullptr, nullptr, MemberReadOnly, 0, nullptr, nullptr},
};

// Calling the type in a script ends up here. The instance is requested by clsid, which works once
// InitializeModule has registered the class.
PyObject* CreateGrowingStream(PyTypeObject* /*type*/, PyObject* args, PyObject* kwargs) {
    return VireCreateInstanceFromPython(VireRuntime::GrowingStreamClass().clsid, args, kwargs);
}

}  // namespace

namespace VireModules {

bool BuildStreamTypes() {
    ClassInfo& growing = VireRuntime::GrowingStreamClass();
    // Methods and members go into the class description before VireInitializePyType builds the
    // type from it. Only the growing stream gets a creation function; the other two types are
    // passed null.
    growing.methods = g_growingMethods;
    growing.members = g_growingMembers;
    return VireInitializePyType(VireRuntime::FileStreamClass(), "A stream over a file", nullptr) &&
           VireInitializePyType(VireRuntime::MemoryStreamClass(), "A stream over a byte string", nullptr) &&
           VireInitializePyType(growing, "GrowingStream(): a stream whose data arrives through append()",
                                &CreateGrowingStream);
}

// Pairs each stream method with the interface it needs, so one implementation serves all three
// stream types. The array is static because the caller receives a pointer to it.
const Ve::InterfaceFunction* StreamFunctions() {
    static const Ve::InterfaceFunction functions[] = {
        {&g_streamMethods[0], &VireRuntime::kIID_IVireStream},
        {&g_streamMethods[1], &VireRuntime::kIID_IVireStream},
        {&g_streamMethods[2], &VireRuntime::kIID_IVireStream},
        {&g_streamMethods[3], &VireRuntime::kIID_IVireStream},
        {nullptr, nullptr},
    };
    return functions;
}

}  // namespace VireModules
