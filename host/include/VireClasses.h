// The host's class registry: modules register their classes, the host creates instances through
// the factories, resolves interfaces through each class's interface table and counts instances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "IRoot.h"
#include "VireApi.h"
#include "VireClassInfo.h"

struct IVeClasses {
    // Registers `count` classes (a class already registered under the same Clsid is kept).
    virtual bool RegisterClasses(const Ve::ClassRegistration* registrations, size_t count) = 0;
    // Looks `iid` up in the interface table of `info`; on a match *out is the object's IRoot
    // moved by the entry's offset and one reference is taken. `flags` as for QueryInterface.
    virtual bool QueryInterfaceByClass(IRoot* object, const Ve::IID& iid, void** out, const ClassInfo* info,
                                       int32_t flags) = 0;
    // Counts an instance of the object's class in (+1) or out (-1). `flags` is reserved, 0.
    virtual void CountInstance(IRoot* identity, int32_t delta, int32_t flags) = 0;
    // The registration of a class, or null.
    virtual const Ve::ClassRegistration* FindClass(const Ve::Clsid& clsid) = 0;
    // Creates an instance of a registered class through its factory.
    virtual bool CreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) = 0;
    // Instances of a class counted in and not yet out.
    virtual int64_t GetInstanceCount(const Ve::Clsid& clsid) = 0;

protected:
    ~IVeClasses() = default;
};

extern VIRE_API IVeClasses* const VeClasses;

// Storage for a host object of `className`, from the tracked allocator under that name; null
// when none is left.
VIRE_API void* VireInternalCreate(size_t size, const char* className);
VIRE_API void VireInternalFreeObject(void* storage);
