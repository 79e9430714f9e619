// Reading and writing members by kind. A member with a getter (setter) uses it; otherwise the
// field at its offset from the host object's IRoot is read (written) as its kind says. Values
// assigned are converted like the argument at position 2 of a call, as the host reports them.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "BindingInternal.h"
#include "VireScriptCallback.h"

namespace {

constexpr int kAssignedValuePosition = 2;

// Offsets count from the IRoot pointer itself, so they are right only for the same IRoot that the
// member table was computed against.
char* FieldOf(IRoot* object, const MemberEntry& member) { return reinterpret_cast<char*>(object) + member.offset; }

template <class T>
T ReadField(IRoot* object, const MemberEntry& member) {
    T value;
    // Copying the bytes avoids any demand on the alignment or declared type of the field.
    std::memcpy(&value, FieldOf(object, member), sizeof value);
    return value;
}

template <class T>
void WriteField(IRoot* object, const MemberEntry& member, T value) {
    std::memcpy(FieldOf(object, member), &value, sizeof value);
}

// Gives the caller a new reference, or null with an exception set. The member's kind and size
// alone decide how the bytes are read, so a wrong table entry misreads memory without any error.
PyObject* ReadMember(IRoot* object, const MemberEntry& member) {
    switch (member.kind) {
        case MemberKindInteger:
            // Every size other than 8 is treated as four bytes, here and in WriteMember, so the
            // two must change together.
            if (member.size == 8) return VirePy_IntFromInt64(ReadField<int64_t>(object, member));
            return VirePy_IntFromLong(ReadField<int32_t>(object, member));
        case MemberKindFloat:
            return PyFloat_FromDouble(ReadField<float>(object, member));
        case MemberKindBool:
            // Flags are stored either as a one-byte bool or as a 32-bit integer, where any nonzero
            // value reads as True.
            return PyBool_FromLong(member.size == 1 ? ReadField<bool>(object, member) : ReadField<int32_t>(object, member) != 0);
        case MemberKindUnsigned64:
            return PyLong_FromUnsignedLongLong(ReadField<uint64_t>(object, member));
        case MemberKindObject: {
            IRoot* target = ReadField<IRoot*>(object, member);
            // The field may point at one particular interface of the target, so the wrapper is
            // asked for by the object's identity. A null field is passed on as null.
            return VireWrapObjectForPython(target ? target->GetIdentity() : nullptr);
        }
        case MemberKindCallback: {
            // The callback object is used in place inside the host object, not copied out like the
            // plain values.
            auto* callable = static_cast<PyObject*>(reinterpret_cast<VireScriptCallback*>(FieldOf(object, member))->GetCallable());
            if (callable == nullptr) Py_RETURN_NONE;
            // The callback keeps its own reference, and the caller of a getter will release the
            // one it receives.
            Py_INCREF(callable);
            return callable;
        }
        default:
            PyErr_Format(PyExc_AttributeError, "attribute '%.100s' cannot be read", member.name);
            return nullptr;
    }
}

bool WriteFloat(IRoot* object, const MemberEntry& member, PyObject* value) {
    double number = PyFloat_AsDouble(value);
    // -1.0 can be an ordinary value, so only a pending exception makes it a failure. That
    // exception is then replaced by one that names the position.
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument %d: expected a number, got %.200s", kAssignedValuePosition,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    // Infinity and NaN exist as floats and pass through. A finite 1e39 is above FLT_MAX (about
    // 3.4e38) and is refused before the cast, whose result would be undefined.
    if (std::isfinite(number) && std::fabs(number) > FLT_MAX) {
        PyErr_Format(PyExc_OverflowError, "argument %d: value out of range for a 32-bit float", kAssignedValuePosition);
        return false;
    }
    WriteField(object, member, static_cast<float>(number));
    return true;
}

// The field owns one reference to its target. Everything that can fail comes before the field is
// touched, so a refused value leaves the old target in place.
bool WriteObject(IRoot* object, const MemberEntry& member, PyObject* value) {
    IRoot* target = nullptr;
    if (value != Py_None) {
        IRoot* given = VireUnwrapObjectFromPython(value);
        void* face = nullptr;
        // The query both checks the type and yields the pointer to store, which must be the
        // member's interface and not the IRoot that was unwrapped.
        if (given == nullptr || member.iid == nullptr || !given->QueryInterface(*member.iid, &face, VireQueryOptional)) {
            PyErr_Format(PyExc_TypeError, "Could not match argument %i to expected type: %s.", kAssignedValuePosition,
                         member.iid ? member.iid->GetName() : "host object");
            return false;
        }
        target = static_cast<IRoot*>(face);  // the reference the query took is the field's
    }
    IRoot* previous = ReadField<IRoot*>(object, member);
    WriteField(object, member, target);
    // The old target is released last, since its release may destroy it and run other code, which
    // then finds the new value in the field. Assigning the same object again is also sound: its
    // count goes up by one in the query and down by one here, never reaching zero between.
    if (previous != nullptr) previous->Release();
    return true;
}

bool WriteCallback(IRoot* object, const MemberEntry& member, PyObject* value) {
    auto* callback = reinterpret_cast<VireScriptCallback*>(FieldOf(object, member));
    if (value == Py_None) {
        callback->Clear();
        return true;
    }
    if (!PyCallable_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument %d: expected a callable or None, got %.200s", kAssignedValuePosition,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    callback->Set(value);
    return true;
}

template <class T>
bool WriteExtracted(IRoot* object, const MemberEntry& member, PyObject* value) {
    T converted;
    // `converted` has no value until the extraction succeeds, so the field is written only after
    // that.
    if (!VireExtractArgumentImpl(value, converted, kAssignedValuePosition)) return false;
    WriteField(object, member, converted);
    return true;
}

bool WriteMember(IRoot* object, const MemberEntry& member, PyObject* value) {
    switch (member.kind) {
        case MemberKindInteger:
            return member.size == 8 ? WriteExtracted<int64_t>(object, member, value)
                                    : WriteExtracted<int32_t>(object, member, value);
        case MemberKindFloat:
            return WriteFloat(object, member, value);
        case MemberKindBool: {
            bool flag;
            if (!VireExtractArgumentImpl(value, flag, kAssignedValuePosition)) return false;
            // The write must match the field's width: four bytes written to a one-byte flag would
            // overwrite the members next to it.
            if (member.size == 1)
                WriteField(object, member, flag);
            else
                WriteField<int32_t>(object, member, flag ? 1 : 0);
            return true;
        }
        case MemberKindUnsigned64:
            return WriteExtracted<uint64_t>(object, member, value);
        case MemberKindObject:
            return WriteObject(object, member, value);
        case MemberKindCallback:
            return WriteCallback(object, member, value);
        default:
            PyErr_Format(PyExc_AttributeError, "attribute '%.100s' cannot be written", member.name);
            return false;
    }
}

IRoot* HostObjectOf(PyObject* self) {
    IRoot* object = VireUnwrapObjectFromPython(self);
    if (object == nullptr) PyErr_SetString(PyExc_TypeError, "not a host object");
    return object;
}

// The entry for the attribute arrives as the closure that BuildGetSetTable stored. A getter
// receives the script object itself and answers for its own errors.
PyObject* GetMember(PyObject* self, void* closure) {
    const auto& member = *static_cast<const MemberEntry*>(closure);
    if (member.getter != nullptr) return member.getter(self);
    IRoot* object = HostObjectOf(self);
    return object ? ReadMember(object, member) : nullptr;
}

int SetMember(PyObject* self, PyObject* value, void* closure) {
    const auto& member = *static_cast<const MemberEntry*>(closure);
    // Python signals `del object.attribute` by a null value, so this has to come before anything
    // that uses the value.
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "attribute '%.100s' cannot be deleted", member.name);
        return -1;
    }
    // Access is checked before the setter is looked at, so a read-only member stays read-only even
    // if its entry has a setter.
    if (member.access != MemberReadWrite) {
        PyErr_Format(PyExc_AttributeError, "attribute '%.100s' of '%.100s' objects is read-only", member.name,
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    if (member.setter != nullptr) {
        // A setter is called like a method and returns an object, of which only null or not null
        // matters. The pointer is compared after its reference is dropped, but no longer followed.
        PyObject* result = member.setter(self, value);
        Py_XDECREF(result);
        return result ? 0 : -1;
    }
    IRoot* object = HostObjectOf(self);
    // Both steps set their own exception when they fail, as Python expects with -1.
    return object && WriteMember(object, member, value) ? 0 : -1;
}

}  // namespace

namespace VireBinding {

// The entries are counted up to the one with a null name; a null `members` gives a table with
// nothing but the end mark.
PyGetSetDef* BuildGetSetTable(const MemberEntry* members) {
    size_t count = 0;
    while (members && members[count].name) ++count;
    auto* table = static_cast<PyGetSetDef*>(PyMem_Malloc((count + 1) * sizeof(PyGetSetDef)));
    if (table == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Zeroing provides the end mark Python looks for: three members take four entries, and the
    // last stays all null.
    std::memset(table, 0, (count + 1) * sizeof(PyGetSetDef));
    for (size_t i = 0; i < count; ++i) {
        table[i].name = const_cast<char*>(members[i].name);
        table[i].get = &GetMember;
        // Read-only members get the setter too, so that assigning to them reaches SetMember's own
        // message.
        table[i].set = &SetMember;
        table[i].doc = const_cast<char*>(members[i].doc);
        // The closure points into the caller's array, which therefore must live as long as the
        // table.
        table[i].closure = const_cast<MemberEntry*>(&members[i]);
    }
    return table;
}

bool HasCallbackMembers(const MemberEntry* members) {
    for (const MemberEntry* member = members; member && member->name; ++member)
        if (member->kind == MemberKindCallback) return true;
    return false;
}

}  // namespace VireBinding
