// Weak references: a holder registers an IWeakRef with the target's IWeakObject facet and is
// told through OnTargetDestroyed when the target goes. A weak reference never keeps its target
// alive. Main thread only.
#pragma once

#include "IRoot.h"
#include "VireApi.h"

struct IWeakObject;

struct IWeakRef {
    virtual void OnTargetDestroyed(IWeakObject* target) = 0;

protected:
    ~IWeakRef() = default;
};

// The weak-reference facet of a host object; its IRoot operations are the object's own.
struct IWeakObject : IRoot {
    // False when the registration cannot be stored; the reference is then not registered.
    // The same reference may be registered more than once and is then told once per entry.
    virtual bool AddWeakRef(IWeakRef* reference) = 0;
    // Removes the first entry equal to the reference, if there is one.
    virtual void RemoveWeakRef(IWeakRef* reference) = 0;

protected:
    ~IWeakObject() = default;
};

extern VIRE_API const Ve::IID kIID_IWeakObject;  // "IWeakObject"
extern VIRE_API const Ve::IID kIID_IRoot;        // "IRoot"

// Registration with a target's weak-object facet, shared by every VireWeakRef<T>.
class VIRE_API VireWeakRefBase : public IWeakRef {
protected:
    VireWeakRefBase() = default;
    ~VireWeakRefBase() = default;
    // Registers with the target; false when it has no weak-object facet or refuses the entry.
    bool Attach(IRoot* target);
    void Detach(IRoot* target);
};

// A weak reference to a T (an IRoot). Empty when unset, when the target was destroyed, or when
// the target could not take the registration.
template <class T>
class VireWeakRef final : public VireWeakRefBase {
public:
    VireWeakRef() = default;
    ~VireWeakRef() { Assign(nullptr); }
    VireWeakRef(const VireWeakRef&) = delete;
    VireWeakRef& operator=(const VireWeakRef&) = delete;

    void Assign(T* target) {
        if (m_target != nullptr) {
            Detach(m_target);
            m_target = nullptr;
        }
        if (target != nullptr && Attach(target)) m_target = target;
    }
    T* Get() const { return m_target; }
    bool IsEmpty() const { return m_target == nullptr; }

    void OnTargetDestroyed(IWeakObject* /*target*/) override { m_target = nullptr; }

private:
    T* m_target = nullptr;
};
