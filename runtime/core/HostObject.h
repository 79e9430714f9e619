// The runtime's own host objects (streams, textures): reference count, weak-reference facet,
// interface lookup through the class's table and the registry's instance count. A concrete
// class derives from HostObject<Interface>, is final, and is made by CreateHostObject.
#pragma once

#include <new>
#include <utility>

#include "TrackableContainer.h"
#include "VireClasses.h"
#include "VireWeak.h"

namespace VireRuntime {

template <class Interface>
class HostObject : public Interface, public IWeakObject {
public:
    const ClassInfo* GetClassInfo() override { return m_info; }
    bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags) override {
        if (iid.IsEqual(kIID_IWeakObject)) {
            *out = static_cast<IWeakObject*>(this);
            AddRef();
            return true;
        }
        return VeClasses->QueryInterfaceByClass(Root(), iid, out, m_info, flags);
    }
    void AddRef() override { ++m_refCount; }
    void Release() override {
        if (--m_refCount == 0) ReleaseLast();
    }
    intptr_t GetReserved() override { return 0; }
    int32_t GetRefCount() override { return m_refCount; }
    IRoot* GetIdentity() override { return Root(); }
    void Destroy() override {
        VeClasses->CountInstance(Root(), -1, 0);
        void* storage = dynamic_cast<void*>(Root());
        this->~HostObject();
        VireInternalFreeObject(storage);
    }

    bool AddWeakRef(IWeakRef* reference) override { return m_weakRefs.push_back(reference); }
    void RemoveWeakRef(IWeakRef* reference) override {
        for (IWeakRef*& entry : m_weakRefs)
            if (entry == reference) return m_weakRefs.erase(&entry);
    }

protected:
    explicit HostObject(const ClassInfo* info) : m_info(info) {}
    virtual ~HostObject() = default;

    IRoot* Root() { return static_cast<Interface*>(this); }

private:
    template <class C, class... Args>
    friend C* CreateHostObject(Args&&... args);

    // Tells every weak holder; a holder that takes a reference keeps the object alive.
    void ReleaseLast() {
        while (!m_weakRefs.empty()) {
            m_refCount = 1;
            while (!m_weakRefs.empty()) {
                IWeakRef* holder = m_weakRefs.back();
                m_weakRefs.pop_back();
                holder->OnTargetDestroyed(this);
            }
            if (--m_refCount != 0) return;
        }
        Destroy();
    }

    const ClassInfo* m_info;
    int32_t m_refCount = 0;
    TrackableVector<IWeakRef*> m_weakRefs{"VireObject::m_weakRefs"};
};

// A new object with one reference for the caller, or null when no storage is left.
template <class C, class... Args>
C* CreateHostObject(Args&&... args) {
    void* storage = VireInternalCreate(sizeof(C), C::ClassDescription().clsid.GetName());
    if (storage == nullptr) return nullptr;
    C* object = new (storage) C(std::forward<Args>(args)...);
    object->m_refCount = 1;
    VeClasses->CountInstance(object->Root(), +1, 0);
    return object;
}

// A class factory for the registry: a new object asked for `iid`, holding only the query's
// reference; nothing is left behind when the interface is missing.
template <class C>
bool HostObjectFactory(const Ve::IID& iid, void** out) {
    *out = nullptr;
    C* object = CreateHostObject<C>();
    if (object == nullptr) return false;
    bool found = object->QueryInterface(iid, out, VireQueryDefault);
    object->Release();
    return found;
}

}  // namespace VireRuntime
