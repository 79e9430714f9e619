// Innermost layer of the host object adapter: gives a class T the weak-reference facet
// (IWeakObject) and the list of registered weak references. Main thread only.
//
// The adapter makes T a host object in four layers, outermost first:
//   RootRefLockWR<T>                      factory, destruction, instance counting
//   RootRefLock<RootQIImpl<VireWeakAdapter<T>>>   reference count and final release
//   RootQIImpl<VireWeakAdapter<T>>        class description, interface lookup, identity
//   VireWeakAdapter<T>                    IWeakObject facet and weak list
// T derives from exactly one IRoot-based interface (its first base) and provides
// `static const ClassInfo& ClassDescription()`.
#pragma once

#include <utility>

#include "TrackableContainer.h"
#include "VireWeak.h"

template <class T>
class VireWeakAdapter : public T, public IWeakObject {
public:
    using AdaptedClass = T;

    bool AddWeakRef(IWeakRef* reference) override { return m_weakRefs.push_back(reference); }
    void RemoveWeakRef(IWeakRef* reference) override {
        for (IWeakRef*& entry : m_weakRefs) {
            if (entry != reference) continue;
            m_weakRefs.erase(&entry);
            return;
        }
    }

protected:
    template <class... Args>
    explicit VireWeakAdapter(Args&&... args) : T(std::forward<Args>(args)...) {}
    ~VireWeakAdapter() = default;

    // The object's IRoot: T's, which the class registry and the script binding know it by.
    IRoot* Root() { return static_cast<T*>(this); }

    bool HasWeakRefs() const { return !m_weakRefs.empty(); }
    // Tells the holders, last registered first, until the list is empty; a holder may register
    // or remove references while it is told.
    void NotifyWeakRefs() {
        while (!m_weakRefs.empty()) {
            IWeakRef* holder = m_weakRefs.back();
            m_weakRefs.pop_back();
            holder->OnTargetDestroyed(this);
        }
    }

private:
    // Destroyed (its storage freed) before T's destructor runs.
    TrackableVector<IWeakRef*> m_weakRefs{"WeakRefSite/mRefs"};
};
