// Host object adapter layer: the class description, interface lookup and identity of the
// object (see VireWeakAdapter.h for the layers). Main thread only.
#pragma once

#include <utility>

#include "VireClasses.h"
#include "VireWeak.h"

template <class B>
class RootQIImpl : public B {
public:
    using Class = typename B::AdaptedClass;

    const ClassInfo* GetClassInfo() override { return &Class::ClassDescription(); }
    // "IWeakObject" is always answered by the facet; every other interface by the class's table.
    bool QueryInterface(const Ve::IID& iid, void** out, int32_t flags) override {
        if (iid.IsEqual(kIID_IWeakObject)) {
            *out = static_cast<IWeakObject*>(this);
            this->Root()->AddRef();
            return true;
        }
        return VeClasses->QueryInterfaceByClass(this->Root(), iid, out, GetClassInfo(), flags);
    }
    intptr_t GetReserved() override { return 0; }
    IRoot* GetIdentity() override { return this->Root(); }

protected:
    template <class... Args>
    explicit RootQIImpl(Args&&... args) : B(std::forward<Args>(args)...) {}
    ~RootQIImpl() = default;
};
