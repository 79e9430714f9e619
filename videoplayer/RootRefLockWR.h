// The host object adapter: RootRefLockWR<T> is the complete host object made of a class T
// (layers in VireWeakAdapter.h). Its Create is the class factory for T's ClassRegistration:
//   Ve::ClassRegistration{&T::ClassDescription(), &RootRefLockWR<T>::Create, 0}
// Main thread only.
#pragma once

#include <new>
#include <utility>

#include "RootQIImpl.h"
#include "RootRefLock.h"
#include "VireClasses.h"
#include "VireWeakAdapter.h"

template <class T>
class RootRefLockWR final : public RootRefLock<RootQIImpl<VireWeakAdapter<T>>> {
    using Base = RootRefLock<RootQIImpl<VireWeakAdapter<T>>>;

public:
    // The factory: a new object asked for `iid`. On success the caller holds the query's
    // reference; on failure (no storage, or no such interface) nothing is left behind.
    static bool Create(const Ve::IID& iid, void** out) {
        *out = nullptr;
        RootRefLockWR* object = New();
        if (object == nullptr) return false;
        bool found = object->QueryInterface(iid, out, VireQueryDefault);
        object->Release();  // the creation reference
        return found;
    }

    // A new object holding the creation reference (count 1), or null when no storage is left.
    template <class... Args>
    static RootRefLockWR* New(Args&&... args) {
        void* storage = VireInternalCreate(sizeof(RootRefLockWR), T::ClassDescription().clsid.GetName());
        if (storage == nullptr) return nullptr;
        return new (storage) RootRefLockWR(std::forward<Args>(args)...);
    }

    void Destroy() override {
        VeClasses->CountInstance(this->Root(), -1, 0);
        void* storage = this;
        this->~RootRefLockWR();  // the weak list's storage first, then T's own destructor
        VireInternalFreeObject(storage);
    }

protected:
    void OnFinalRelease() override { Destroy(); }

private:
    template <class... Args>
    explicit RootRefLockWR(Args&&... args) : Base(std::forward<Args>(args)...) {
        VeClasses->CountInstance(this->Root(), +1, 0);
        this->SetRefCount(1);
    }
    ~RootRefLockWR() override = default;
};
