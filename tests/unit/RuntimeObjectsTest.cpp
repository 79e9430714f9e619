// The class registry: registration, creation through factories, interface lookup with
// offsets, instance counts; and script callbacks through an installed engine.
#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"
#include "VireClasses.h"
#include "VireRuntimeObjects.h"
#include "VireScriptCallback.h"
#include "VireWeak.h"

namespace {

const Ve::Clsid kGrowingClsid("vire", "GrowingStream");

TEST(RuntimeRegistry, CreatesRegisteredClassesThroughTheirFactories) {
    TestSupport::MemoryBalance balance;
    const Ve::ClassRegistration registrations[] = {VireRuntime::GrowingStreamRegistration(),
                                                   VireRuntime::LumTextureRegistration()};
    // The second argument says how many entries of the array to take. The next call passes the
    // first class again, and that must succeed without disturbing the existing registration.
    ASSERT_TRUE(VeClasses->RegisterClasses(registrations, 2));
    ASSERT_TRUE(VeClasses->RegisterClasses(registrations, 1));  // again: kept as it was
    ASSERT_NE(VeClasses->FindClass(kGrowingClsid), nullptr);
    EXPECT_EQ(VeClasses->FindClass(Ve::Clsid("vire", "Nothing")), nullptr);

    // Instances made elsewhere may still be alive, so the counts below are compared with this
    // starting value and not with zero.
    int64_t before = VeClasses->GetInstanceCount(kGrowingClsid);
    void* out = nullptr;
    ASSERT_TRUE(VeClasses->CreateInstance(kGrowingClsid, VireRuntime::kIID_IVireGrowingStream, &out));
    auto* stream = static_cast<IVireGrowingStream*>(out);
    EXPECT_EQ(stream->GetRefCount(), 1);
    EXPECT_EQ(VeClasses->GetInstanceCount(kGrowingClsid), before + 1);
    EXPECT_EQ(VireRuntime::InstanceCounts()["vire.GrowingStream"], before + 1);
    // The class exists but does not offer this interface. The call fails and sets out to null,
    // which is why the good pointer was moved to stream beforehand. The last count check also
    // shows that the refused creation left no instance behind.
    EXPECT_FALSE(VeClasses->CreateInstance(kGrowingClsid, VireRuntime::kIID_ILumTextureRes, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(VeClasses->CreateInstance(Ve::Clsid("vire", "Nothing"), kIID_IRoot, &out));
    stream->Release();
    EXPECT_EQ(VeClasses->GetInstanceCount(kGrowingClsid), before);
}

TEST(RuntimeRegistry, QueryInterfaceMovesByTheTableOffset) {
    TestSupport::MemoryBalance balance;
    IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
    ASSERT_NE(stream, nullptr);
    void* out = nullptr;
    // A successful query adds a reference that the caller has to release: the count goes from 1 to
    // 2, and the Release below brings it back to 1.
    ASSERT_TRUE(stream->QueryInterface(VireRuntime::kIID_INoxStream, &out, VireQueryDefault));
    // Converting the pointer to INoxStream moves it to that base inside the object, and out must
    // hold the moved address. Returning the object's own address would make calls through the
    // interface use the wrong table.
    EXPECT_EQ(out, static_cast<INoxStream*>(stream));
    EXPECT_NE(out, static_cast<void*>(stream));  // the second face lies past the IRoot
    EXPECT_EQ(stream->GetRefCount(), 2);
    stream->Release();
    // The same lookup made directly through the registry, with the object's own class info. It
    // adds a reference as well, hence the Release that follows.
    ASSERT_TRUE(VeClasses->QueryInterfaceByClass(stream, VireRuntime::kIID_IVireStream, &out,
                                                 stream->GetClassInfo(), 0));
    EXPECT_EQ(out, static_cast<IVireStream*>(stream));
    stream->Release();
    // A failed lookup sets out to null and takes no reference, so the count of 1 below belongs to
    // the creator alone.
    EXPECT_FALSE(VeClasses->QueryInterfaceByClass(stream, VireRuntime::kIID_ILumTextureRes, &out,
                                                  stream->GetClassInfo(), VireQueryOptional));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(stream->GetRefCount(), 1);
    stream->Release();
}

TEST(RuntimeRegistry, ObjectStorageIsTaggedWithTheClassName) {
    TestSupport::MemoryBalance balance;
    void* storage = VireInternalCreate(64, "RuntimeTest/Class");
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(TestSupport::LiveBlocks("RuntimeTest/Class"), 1u);
    VireInternalFreeObject(storage);
    // The failure is armed under the bare class name, and the very next creation returns null.
    // This shows that the object's own storage is allocated under that tag.
    VireRuntime::FailAllocations("GrowingStream", 1);
    EXPECT_EQ(VireRuntime::CreateGrowingStream(), nullptr);
}

// A fake interpreter: callables are integers, calls are recorded.
struct FakeEngine {
    // Each slot holds retains minus releases, so 1 means the callback holds the callable and 0
    // means it has let go.
    static void Retain(void* callable) { ++Counts()[Index(callable)]; }
    static void Release(void* callable) { --Counts()[Index(callable)]; }
    static VireScriptCallbackStatus::Value Invoke(void* callable, IRoot* subject, const int64_t* values, int32_t count) {
        // The values are read only when there are some, and then two of them, so a call must pass
        // either none or at least two. Callable 2 is the one that reports failure.
        Calls().push_back({Index(callable), subject, count, count ? values[0] : 0, count ? values[1] : 0});
        return Index(callable) == 2 ? VireScriptCallbackStatus::CallFailed : VireScriptCallbackStatus::Called;
    }
    // Turns the pointer back into the integer it was made from; it is never dereferenced. The
    // value must be 0 to 3 to fit the four counters.
    static size_t Index(void* callable) { return reinterpret_cast<uintptr_t>(callable); }
    static int* Counts() {
        static int counts[4];
        return counts;
    }
    struct Call {
        size_t callable;
        IRoot* subject;
        int32_t count;
        int64_t first, second;
    };
    static std::vector<Call>& Calls() {
        static std::vector<Call> calls;
        return calls;
    }
};

void* Callable(uintptr_t index) { return reinterpret_cast<void*>(index); }

TEST(RuntimeScriptCallback, HoldsOneCallableAndCallsItThroughTheEngine) {
    // The engine is installed by address, so it is static. The previous engine is put back at the
    // end for the tests that follow.
    static const VireScriptEngine engine{&FakeEngine::Retain, &FakeEngine::Release, &FakeEngine::Invoke};
    const VireScriptEngine* previous = VireGetScriptEngine();
    VireSetScriptEngine(&engine);
    IRoot* subject = VireRuntime::CreateGrowingStream();
    {
        // The inner scope makes the destructor run while the fake engine is still installed, so
        // that its release of callable 3 is counted.
        VireScriptCallback callback;
        EXPECT_FALSE(callback.IsValid());
        EXPECT_EQ(callback.Invoke(subject), VireScriptCallbackStatus::NothingToCall);
        callback.Set(Callable(1));
        EXPECT_TRUE(callback.IsValid());
        EXPECT_EQ(FakeEngine::Counts()[1], 1);
        EXPECT_EQ(callback.Invoke(subject), VireScriptCallbackStatus::Called);
        EXPECT_EQ(callback.Invoke(subject, 640, 360), VireScriptCallbackStatus::Called);
        // Setting a new callable releases the old one, so the count of callable 1 falls back to 0.
        callback.Set(Callable(2));
        EXPECT_EQ(FakeEngine::Counts()[1], 0);
        // The engine's own result is handed through to the caller, and a null subject is passed on
        // like any other.
        EXPECT_EQ(callback.Invoke(nullptr), VireScriptCallbackStatus::CallFailed);
        callback.Clear();
        EXPECT_EQ(FakeEngine::Counts()[2], 0);
        callback.Set(Callable(3));
    }
    EXPECT_EQ(FakeEngine::Counts()[3], 0);  // the destructor released it
    const auto& calls = FakeEngine::Calls();
    // Four Invoke calls were made but only three reached the engine: the first found no callable
    // and returned NothingToCall by itself.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].subject, subject);
    EXPECT_EQ(calls[0].count, 0);
    EXPECT_EQ(calls[1].count, 2);
    EXPECT_EQ(calls[1].first, 640);
    EXPECT_EQ(calls[1].second, 360);
    EXPECT_EQ(calls[2].callable, 2u);
    subject->Release();
    VireSetScriptEngine(previous);
}

}  // namespace
