// Small helpers of the runtime's own script modules.
#pragma once

#include "VireScript.h"

namespace VireModules {

// The interface `iid` of the host object behind `self`, borrowed (the script object keeps it
// alive during the call); null with TypeError when it has none.
template <class Interface>
Interface* FaceOf(PyObject* self, const Ve::IID& iid) {
    IRoot* object = VireUnwrapObjectFromPython(self);
    void* face = nullptr;
    if (object == nullptr || !object->QueryInterface(iid, &face, VireQueryOptional)) {
        PyErr_Format(PyExc_TypeError, "expected a host object with %s", iid.GetName());
        return nullptr;
    }
    auto* found = static_cast<Interface*>(face);
    found->Release();
    return found;
}

// A new reference to the script object of a new host object (whose creation reference is
// dropped), or null with MemoryError when there is no object.
inline PyObject* HandOver(IRoot* created, const char* what) {
    if (created == nullptr) {
        PyErr_Format(PyExc_MemoryError, "could not create %s", what);
        return nullptr;
    }
    PyObject* wrapped = VireWrapObjectForPython(created);
    created->Release();
    return wrapped;
}

}  // namespace VireModules
