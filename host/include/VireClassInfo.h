// The description of a class that scripts can see: members by kind, methods, signatures, the
// interface table, and the script type built from it. Modules build one record per class, once,
// and keep it for the life of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "IRoot.h"
#include "VireIds.h"

// The script interpreter's types, named only through pointers here so that the object model
// needs no interpreter headers. These are the interpreter's own declarations.
struct _object;
typedef struct _object PyObject;
struct _typeobject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

// How the binding reads and writes a member.
enum MemberKind : int32_t {
    MemberKindCustom = 0,        // getter (and setter) only
    MemberKindInteger = 1,       // int32 or int64 field (size 4 or 8)
    MemberKindFloat = 2,         // 32-bit float field
    MemberKindBool = 4,          // bool (size 1) or int32 (size 4) field
    MemberKindObject = 6,        // field holding a counted pointer to an interface of `iid`
    MemberKindUnsigned64 = 9,    // uint64 field
    MemberKindCallback = 33,     // VireScriptCallback field
};

enum MemberAccess : int32_t {
    MemberReadOnly = 1,
    MemberReadWrite = 3,
};

// Getter: new reference, or null with the script exception set.
typedef PyObject* (*VireMemberGetter)(PyObject* self);
// Setter: the script's None (new reference) on success, null with the script exception set.
typedef PyObject* (*VireMemberSetter)(PyObject* self, PyObject* value);

// One script-visible attribute. When a getter (setter) is given, it is used; otherwise the
// binding reads (writes) the field at `offset` bytes from the object's IRoot, of `size` bytes.
// A table of these ends with an all-zero entry.
struct MemberEntry {
    const char* name;
    MemberKind kind;
    intptr_t offset;
    intptr_t size;
    const Ve::IID* iid;  // kind 6: the interface the value must have
    const char* doc;
    MemberAccess access;
    intptr_t reserved;
    VireMemberGetter getter;
    VireMemberSetter setter;
};

namespace Ve {

// A method's argument types for help texts; the last `optionalCount` arguments may be omitted.
struct VireExposureFunctionSignature {
    const char* returnType;
    const char* argTypes[16];
    int32_t argCount;
    int32_t optionalCount;
};

// The signature map: entries keyed by method name, ended by an entry whose name is null.
struct SignatureEntry {
    const char* name;
    VireExposureFunctionSignature signature;
};

}  // namespace Ve

struct ClassSignatures {
    std::atomic<intptr_t> reserved{0};
    const Ve::SignatureEntry* map = nullptr;
};

struct ClassInfo {
    Ve::Clsid clsid;
    Ve::IID classInterface;
    const char* doc;
    const Ve::InterfaceEntry* interfaces;
    const MemberEntry* members;
    PyMethodDef* methods;  // ended by an all-zero entry; a method named "__init__" runs at creation
    intptr_t reserved[3];
    // The script type; null until VireInitializePyType fills it (it provides the storage when
    // the module gives none).
    PyTypeObject* type;
    std::atomic<intptr_t> typeReady;  // set by VireInitializePyType once the type can be used
    ClassSignatures signatures;
};

// Creates an instance and asks it for `iid`; false (and nothing left behind) on failure.
typedef bool (*VireClassFactory)(const Ve::IID& iid, void** out);

namespace Ve {

struct ClassRegistration {
    const ClassInfo* info;
    VireClassFactory factory;
    intptr_t reserved;
};

// One value of an enumeration.
struct VarChooser {
    const char* name;
    int64_t value;
    const char* doc;
};

// Returns the values, ended by an entry whose name is null.
typedef const VarChooser* (*VarChooserListFunction)();

enum : int32_t { EnumerationOfInt64 = 2 };  // the values are 64-bit integers

// The enumerations map: entries ended by an entry whose name is null.
struct EnumerationEntry {
    const char* name;
    int32_t kind;  // EnumerationOfInt64
    VarChooserListFunction values;
};

}  // namespace Ve

// The distance from the IRoot of a Derived to its Interface base, for InterfaceEntry::offset.
// Only addresses are computed; no object is needed.
template <class Derived, class Interface>
intptr_t VireInterfaceOffset() {
    alignas(Derived) static const unsigned char probe[sizeof(Derived)] = {};
    const Derived* object = reinterpret_cast<const Derived*>(probe);
    return reinterpret_cast<const char*>(static_cast<const Interface*>(object)) -
           reinterpret_cast<const char*>(static_cast<const IRoot*>(object));
}

// The offset of a data member from the start of its class, for MemberEntry::offset. The class's
// first base must be its IRoot (true for single inheritance from an interface).
#if defined(__GNUC__)
#define VIRE_FIELD_OFFSET(Class, member)                                                  \
    (__extension__({                                                                      \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
        intptr_t vireOffset_ = static_cast<intptr_t>(offsetof(Class, member));           \
        _Pragma("GCC diagnostic pop") vireOffset_;                                        \
    }))
#else
#define VIRE_FIELD_OFFSET(Class, member) static_cast<intptr_t>(offsetof(Class, member))
#endif
