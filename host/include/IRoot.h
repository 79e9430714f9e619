// The root interface of every host object: class description, interface lookup, reference
// count and destruction. Reference counts belong to the main thread.
#pragma once

#include <cstdint>

#include "VireIds.h"

struct ClassInfo;

// QueryInterface flags.
enum : int32_t {
    VireQueryDefault = 0,
    VireQueryOptional = 1,  // the caller copes with a missing interface; nothing to report
};

struct IRoot {
    virtual const ClassInfo* GetClassInfo() = 0;
    // On success *out is the interface and one reference has been taken; on failure *out is null.
    virtual bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags) = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    // Reserved by the host; objects answer 0.
    virtual intptr_t GetReserved() = 0;
    virtual int32_t GetRefCount() = 0;
    // The object itself, as the IRoot that the class registry and the script binding know it by.
    virtual IRoot* GetIdentity() = 0;
    // Runs the destructor and gives the storage back; only the final release calls it.
    virtual void Destroy() = 0;

protected:
    ~IRoot() = default;
};

// An object that can be told that something it depends on changed.
struct INotify : IRoot {
    virtual bool OnNotify(void* argument) = 0;

protected:
    ~INotify() = default;
};
