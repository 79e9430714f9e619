// Integer and boolean arguments. Every failure names the argument's position.
#include <climits>

#include "BindingInternal.h"

namespace {

// The result is false in every case, so a caller can return the call itself and leave with the
// exception set.
bool TypeMismatch(PyObject* object, int index, const char* expected) {
    PyErr_Format(PyExc_TypeError, "argument %d: expected %s, got %.200s", index, expected, Py_TYPE(object)->tp_name);
    return false;
}

bool OutOfRange(int index, const char* range) {
    PyErr_Format(PyExc_OverflowError, "argument %d: value out of range for %s", index, range);
    return false;
}

// The value as a signed 64-bit integer; `overflow` is -1 below and +1 above that range.
bool ReadInteger(PyObject* object, int index, const char* expected, long long& value, int& overflow) {
    // A null object is reported as though None had been passed, because the message needs an
    // object whose type it can name.
    if (object == nullptr || !VirePy_IsInteger(object)) return TypeMismatch(object ? object : Py_None, index, expected);
    value = PyLong_AsLongLongAndOverflow(object, &overflow);
    // -1 is both a legal value and Python's error mark, so it counts as failure only with an
    // exception pending. An integer too large for 64 bits still returns true here, with no
    // exception set, so callers must look at `overflow`.
    return !(value == -1 && overflow == 0 && PyErr_Occurred());
}

// Writes `value` only on success; after a failure the caller's variable is as it was.
template <class T>
bool ExtractRanged(PyObject* object, T& value, int index, long long low, long long high, const char* range) {
    long long read;
    int overflow;
    if (!ReadInteger(object, index, "an integer", read, overflow)) return false;
    // Overflow has to be tested as well as the bounds: for 2^63 Python hands back -1 with overflow
    // +1, and -1 alone would pass as a valid signed value.
    if (overflow != 0 || read < low || read > high) return OutOfRange(index, range);
    value = static_cast<T>(read);
    return true;
}

}  // namespace

bool VireExtractArgumentImpl(PyObject* object, int32_t& value, int index) {
    return ExtractRanged(object, value, index, INT32_MIN, INT32_MAX, "a signed 32-bit integer (-2147483648 to 2147483647)");
}

bool VireExtractArgumentImpl(PyObject* object, uint32_t& value, int index) {
    return ExtractRanged(object, value, index, 0, UINT32_MAX, "an unsigned 32-bit integer (0 to 4294967295)");
}

bool VireExtractArgumentImpl(PyObject* object, int64_t& value, int index) {
    return ExtractRanged(object, value, index, LLONG_MIN, LLONG_MAX, "a signed 64-bit integer");
}

// Works in two steps because the upper half of the range does not fit the signed read: 5 is taken
// from `read` directly, while 2^63 arrives with overflow +1 and is converted again as unsigned.
bool VireExtractArgumentImpl(PyObject* object, uint64_t& value, int index) {
    static const char* const kRange = "an unsigned 64-bit integer (0 to 18446744073709551615)";
    long long read;
    int overflow;
    if (!ReadInteger(object, index, "an integer", read, overflow)) return false;
    if (overflow < 0 || (overflow == 0 && read < 0)) return OutOfRange(index, kRange);
    if (overflow == 0) {
        value = static_cast<uint64_t>(read);
        return true;
    }
    // Above the signed range: only a long can be there, in both interpreters.
    unsigned long long wide = PyLong_AsUnsignedLongLong(object);
    // 2^64 - 1 equals the error mark but leaves no exception, so it is accepted. 2^64 raises
    // Python's own error, which is replaced by the one that names the argument's position.
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return OutOfRange(index, kRange);
    }
    value = wide;
    return true;
}

bool VireExtractArgumentImpl(PyObject* object, bool& value, int index) {
    if (object == nullptr || !VirePy_IsInteger(object)) return TypeMismatch(object ? object : Py_None, index, "a boolean");
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    // Any nonzero integer counts as true, not just 1.
    value = truth != 0;
    return true;
}
