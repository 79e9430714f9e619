// The host object adapter: factory, reference counting, interface lookup, weak references and
// the final release, on a small class made a host object by RootRefLockWR.
#include <gtest/gtest.h>

#include <vector>

#include "RootRefLockWR.h"
#include "TestSupport.h"
#include "VireRuntimeObjects.h"

namespace {

// Listed in the probe's interface table below, while IMissing is in no table, so every lookup of
// it has to fail.
const Ve::IID kIID_IAdapterProbe("IAdapterProbe");
const Ve::IID kIID_IMissing("IMissing");

struct IAdapterProbe : IRoot {
    virtual int32_t Answer() = 0;

protected:
    // Protected, so code outside cannot delete a probe through the interface; its life ends
    // through Release.
    ~IAdapterProbe() = default;
};

class AdapterProbe : public IAdapterProbe {
public:
    // The description is a function-local static, so each call returns the same address, and the
    // factory test can compare GetClassInfo with it by pointer. The table ends with a null entry
    // and names only IRoot and IAdapterProbe. IWeakObject is not listed, yet the lookups in
    // WeakFacet succeed, so that facet comes from the adapter and not from this class.
    static const ClassInfo& ClassDescription() {
        static const Ve::InterfaceEntry interfaces[] = {{&kIID_IRoot, 0}, {&kIID_IAdapterProbe, 0}, {nullptr, 0}};
        static ClassInfo info{Ve::Clsid("adaptertest", "AdapterProbe"), kIID_IAdapterProbe, "", interfaces, nullptr,
                              nullptr, {0, 0, 0}, nullptr, 0, {}};
        return info;
    }
    AdapterProbe() { ++s_alive; }
    ~AdapterProbe() { --s_alive; }
    int32_t Answer() override { return 42; }

    // Constructor runs minus destructor runs, kept apart from the runtime's own instance count so
    // that the tests can check one against the other. It is static and carries over between tests,
    // so a test that leaks a probe upsets the zero checks of later ones.
    static int s_alive;
};
int AdapterProbe::s_alive = 0;

using Probe = RootRefLockWR<AdapterProbe>;

// The name is the two parts given to Ve::Clsid in ClassDescription, joined by a dot; the strings
// must stay in step.
int64_t ProbeInstances() { return VireRuntime::InstanceCount("adaptertest.AdapterProbe"); }

// The caller owns the one reference the factory hands out and has to release it. The cast from
// void* is right only because the interface asked for is the type cast to.
IAdapterProbe* CreateProbe() {
    void* out = nullptr;
    EXPECT_TRUE(Probe::Create(kIID_IAdapterProbe, &out));
    return static_cast<IAdapterProbe*>(out);
}

// The query takes a reference, so the caller must release the facet as well as the probe. Until
// then the probe's own Release is not the final one.
IWeakObject* WeakFacet(IRoot* object) {
    void* out = nullptr;
    EXPECT_TRUE(object->QueryInterface(kIID_IWeakObject, &out, VireQueryOptional));
    return static_cast<IWeakObject*>(out);
}

// Records each notification; optionally takes a reference on the target when told.
class RecordingHolder final : public IWeakRef {
public:
    // Runs during the target's final release. The flag is cleared before AddRef, so only one
    // notification revives the object and a later one is merely recorded. The reference is held
    // through the raw pointer in revived, and the test has to release it.
    void OnTargetDestroyed(IWeakObject* target) override {
        notified.push_back(target);
        if (takeReference) {
            takeReference = false;
            target->AddRef();
            revived = target;
        }
    }
    std::vector<IWeakObject*> notified;
    bool takeReference = false;
    IWeakObject* revived = nullptr;
};

TEST(HostObjectAdapter, FactoryHandsOutTheQueryReferenceAndCountsTheInstance) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* probe = CreateProbe();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->GetRefCount(), 1);
    EXPECT_EQ(probe->Answer(), 42);
    EXPECT_EQ(ProbeInstances(), 1);
    EXPECT_EQ(AdapterProbe::s_alive, 1);
    EXPECT_EQ(TestSupport::LiveBlocks("AdapterProbe"), 1u);  // storage tagged with the class name
    EXPECT_EQ(probe->GetClassInfo(), &AdapterProbe::ClassDescription());
    EXPECT_EQ(probe->GetIdentity(), static_cast<IRoot*>(probe));
    EXPECT_EQ(probe->GetReserved(), 0);
    probe->Release();
    EXPECT_EQ(AdapterProbe::s_alive, 0);
    EXPECT_EQ(ProbeInstances(), 0);
}

// Two probes alive at once show a real count, going 2, 1, 0 as each is released.
TEST(HostObjectAdapter, InstanceCountsFollowConstructionAndDestruction) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* first = CreateProbe();
    IAdapterProbe* second = CreateProbe();
    EXPECT_EQ(ProbeInstances(), 2);
    first->Release();
    EXPECT_EQ(ProbeInstances(), 1);
    second->Release();
    EXPECT_EQ(ProbeInstances(), 0);
}

TEST(HostObjectAdapter, FactoryForAMissingInterfaceFailsAndDestroysTheObject) {
    TestSupport::MemoryBalance balance;
    // Starts as a non-null value, so finding null afterwards proves that the failing factory
    // cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(Probe::Create(kIID_IMissing, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(AdapterProbe::s_alive, 0);
    EXPECT_EQ(ProbeInstances(), 0);
}

TEST(HostObjectAdapter, FactoryWithoutStorageFailsBeforeConstruction) {
    TestSupport::MemoryBalance balance;
    // The storage carries the class name as its tag, so this refuses the one allocation that
    // Create needs.
    VireRuntime::FailAllocations("AdapterProbe", 1);
    void* out = nullptr;
    EXPECT_FALSE(Probe::Create(kIID_IAdapterProbe, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(AdapterProbe::s_alive, 0);
    EXPECT_EQ(ProbeInstances(), 0);
}

TEST(HostObjectAdapter, QueryInterfaceTakesAReferenceOnSuccessOnly) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* probe = CreateProbe();
    void* out = nullptr;
    ASSERT_TRUE(probe->QueryInterface(kIID_IRoot, &out, VireQueryDefault));
    EXPECT_EQ(out, static_cast<IRoot*>(probe));
    EXPECT_EQ(probe->GetRefCount(), 2);
    // The pointer still holds the result of the first query here, so the null below shows that a
    // failed lookup clears it. The count stays at 2, which is why two releases follow.
    EXPECT_FALSE(probe->QueryInterface(kIID_IMissing, &out, VireQueryOptional));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->GetRefCount(), 2);
    probe->Release();
    probe->Release();
}

// Probe and facet share one count: creation makes it 1, the facet 2 and the query back through the
// facet 3. The three releases go through both pointers, and only the last one destroys the object.
TEST(HostObjectAdapter, WeakObjectFacetIsAlwaysThereAndActsOnTheWholeObject) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* probe = CreateProbe();
    IWeakObject* facet = WeakFacet(probe);
    ASSERT_NE(facet, nullptr);
    EXPECT_EQ(probe->GetRefCount(), 2);
    EXPECT_EQ(facet->GetRefCount(), 2);
    EXPECT_EQ(facet->GetIdentity(), static_cast<IRoot*>(probe));
    EXPECT_EQ(facet->GetClassInfo(), probe->GetClassInfo());
    void* again = nullptr;
    EXPECT_TRUE(facet->QueryInterface(kIID_IAdapterProbe, &again, VireQueryDefault));
    EXPECT_EQ(again, probe);
    EXPECT_EQ(probe->GetRefCount(), 3);
    probe->Release();
    facet->Release();
    EXPECT_EQ(AdapterProbe::s_alive, 1);
    // The next release destroys the object and the facet with it, so the pointer is dropped first.
    facet = nullptr;
    probe->Release();
    EXPECT_EQ(AdapterProbe::s_alive, 0);
}

TEST(HostObjectAdapter, WeakReferenceRegisteredTwiceIsToldTwice) {
    TestSupport::MemoryBalance balance;
    RecordingHolder holder;
    IAdapterProbe* probe = CreateProbe();
    IWeakObject* facet = WeakFacet(probe);
    ASSERT_TRUE(facet->AddWeakRef(&holder));
    ASSERT_TRUE(facet->AddWeakRef(&holder));
    // Gives back the query's reference only; the registrations stay, and the probe's release below
    // becomes the final one. After that the facet pointer is compared by value and no longer
    // followed.
    facet->Release();
    probe->Release();
    ASSERT_EQ(holder.notified.size(), 2u);
    EXPECT_EQ(holder.notified[0], facet);
    EXPECT_EQ(holder.notified[1], facet);
    EXPECT_EQ(AdapterProbe::s_alive, 0);
}

// The entries are holder, other, holder. Two removals take out both of holder's, the third finds
// nothing, and the new registration leaves one for each, so both are told once.
TEST(HostObjectAdapter, RemoveWeakRefTakesOutOneEntryOnly) {
    TestSupport::MemoryBalance balance;
    RecordingHolder holder;
    RecordingHolder other;
    IAdapterProbe* probe = CreateProbe();
    IWeakObject* facet = WeakFacet(probe);
    facet->AddWeakRef(&holder);
    facet->AddWeakRef(&other);
    facet->AddWeakRef(&holder);
    facet->RemoveWeakRef(&holder);
    facet->RemoveWeakRef(&holder);
    facet->RemoveWeakRef(&holder);  // none left: no effect
    facet->AddWeakRef(&holder);
    facet->Release();
    probe->Release();
    EXPECT_EQ(holder.notified.size(), 1u);
    EXPECT_EQ(other.notified.size(), 1u);
}

TEST(HostObjectAdapter, HolderTakingAReferenceKeepsTheObjectAndItsReleaseRunsTheFinalReleaseAgain) {
    TestSupport::MemoryBalance balance;
    RecordingHolder holder;
    holder.takeReference = true;
    IAdapterProbe* probe = CreateProbe();
    IWeakObject* facet = WeakFacet(probe);
    facet->AddWeakRef(&holder);
    facet->Release();
    // The count reaches zero and the holder is told, but it takes a reference during the call, so
    // the object is not destroyed. The count of 1 checked below is the holder's.
    probe->Release();
    ASSERT_EQ(holder.notified.size(), 1u);
    EXPECT_EQ(AdapterProbe::s_alive, 1);
    ASSERT_EQ(holder.revived, facet);
    EXPECT_EQ(facet->GetRefCount(), 1);
    EXPECT_EQ(ProbeInstances(), 1);

    facet->AddWeakRef(&holder);  // registered again: told again on the second final release
    // Gives up the holder's reference. As takeReference is now false, nothing revives the object
    // again. The total is 2 and not 3, so the first registration did not outlive its notification.
    facet->Release();
    EXPECT_EQ(holder.notified.size(), 2u);
    EXPECT_EQ(AdapterProbe::s_alive, 0);
    EXPECT_EQ(ProbeInstances(), 0);
}

TEST(HostObjectAdapter, WeakRefEmptiesWhenItsTargetGoesAndUnregistersWhenItGoes) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* probe = CreateProbe();
    {
        // Goes out of scope while the probe is still alive. If it stayed registered, the final
        // release below would notify an object that no longer exists.
        VireWeakRef<IAdapterProbe> early;
        early.Assign(probe);
        EXPECT_EQ(early.Get(), probe);
        EXPECT_EQ(probe->GetRefCount(), 1);  // a weak reference keeps nothing alive
    }
    VireWeakRef<IAdapterProbe> reference;
    reference.Assign(probe);
    probe->Release();  // the destroyed early reference is not told (it unregistered)
    EXPECT_TRUE(reference.IsEmpty());
    EXPECT_EQ(AdapterProbe::s_alive, 0);
}

TEST(HostObjectAdapter, WeakRefThatCannotRegisterStaysEmpty) {
    TestSupport::MemoryBalance balance;
    IAdapterProbe* probe = CreateProbe();
    VireWeakRef<IAdapterProbe> reference;
    // Makes the storage for the registration fail. A weak reference that kept the pointer without
    // being registered would never hear of the target's end and would dangle, so it must stay
    // empty.
    VireRuntime::FailAllocations("WeakRefSite/mRefs", 1);
    reference.Assign(probe);
    EXPECT_TRUE(reference.IsEmpty());
    reference.Assign(probe);  // storage available again
    EXPECT_EQ(reference.Get(), probe);
    // Assigning null empties the reference while the target is still alive, and the probe's
    // release afterwards has no holder left to tell.
    reference.Assign(nullptr);
    EXPECT_TRUE(reference.IsEmpty());
    probe->Release();
}

}  // namespace
