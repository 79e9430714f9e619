// Registration of weak references with their targets' weak-object facets.
#include "VireWeak.h"

const Ve::IID kIID_IWeakObject("IWeakObject");
const Ve::IID kIID_IRoot("IRoot");

// True only when the target offers the facet and AddWeakRef accepted this reference. The facet's
// own reference is released at once, so registering does not keep the target alive.
bool VireWeakRefBase::Attach(IRoot* target) {
    void* facet = nullptr;
    if (!target->QueryInterface(kIID_IWeakObject, &facet, VireQueryOptional)) return false;
    auto* weakObject = static_cast<IWeakObject*>(facet);
    bool added = weakObject->AddWeakRef(this);
    weakObject->Release();
    return added;
}

void VireWeakRefBase::Detach(IRoot* target) {
    void* facet = nullptr;
    // A target without the facet has no registration to remove.
    if (!target->QueryInterface(kIID_IWeakObject, &facet, VireQueryOptional)) return;
    auto* weakObject = static_cast<IWeakObject*>(facet);
    weakObject->RemoveWeakRef(this);
    weakObject->Release();
}
