// The class registry: registered classes by Clsid, interface lookup through interface tables,
// and instance counts per class. One per process, in this shared library.
#include <map>
#include <mutex>
#include <string>

#include "VireClasses.h"
#include "VireMemory.h"
#include "VireRuntimeObjects.h"

namespace {

// Keeps two maps under one mutex, both keyed by the "module.class" string built here:
// registrations, and running instance counts. Creation looks up the registration and calls its
// factory, while interface queries walk the table in the ClassInfo they are given and need neither
// map. The registry object has no data members of its own; everything shared sits behind State(),
// which the free functions at the end read as well.
std::string ClassKey(const Ve::Clsid& clsid) { return std::string(clsid.GetModule()) + "." + clsid.GetName(); }

class ClassRegistry final : public IVeClasses {
public:
    bool RegisterClasses(const Ve::ClassRegistration* registrations, size_t count) override {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Entries are taken in order, so those before an incomplete one stay registered when this
        // returns false. emplace keeps the first registration of a key: a repeated class changes
        // nothing and still counts as success.
        for (size_t i = 0; i < count; ++i) {
            const Ve::ClassRegistration& registration = registrations[i];
            if (registration.info == nullptr || registration.factory == nullptr) return false;
            State().classes.emplace(ClassKey(registration.info->clsid), registration);
        }
        return true;
    }

    bool QueryInterfaceByClass(IRoot* object, const Ve::IID& iid, void** out, const ClassInfo* info,
                               int32_t /*flags*/) override {
        *out = nullptr;
        if (object == nullptr || info == nullptr || info->interfaces == nullptr) return false;
        // The table ends at an entry with a null iid. The entry's offset is in bytes from object,
        // hence the char pointer, and the reference added before returning belongs to the caller.
        for (const Ve::InterfaceEntry* entry = info->interfaces; entry->iid != nullptr; ++entry) {
            if (!entry->iid->IsEqual(iid)) continue;
            object->AddRef();
            *out = reinterpret_cast<char*>(object) + entry->offset;
            return true;
        }
        return false;
    }

    void CountInstance(IRoot* identity, int32_t delta, int32_t /*flags*/) override {
        const ClassInfo* info = identity ? identity->GetClassInfo() : nullptr;
        if (info == nullptr) return;
        std::lock_guard<std::mutex> lock(State().mutex);
        // The first count of a class starts from 0, so deltas of +1, +1 and -1 leave 1. The class
        // need not be registered.
        State().instances[ClassKey(info->clsid)] += delta;
    }

    // The pointer is used after the lock is gone. That holds because map nodes do not move on
    // insertion and no code here erases or replaces a registration; adding removal would break it.
    const Ve::ClassRegistration* FindClass(const Ve::Clsid& clsid) override {
        std::lock_guard<std::mutex> lock(State().mutex);
        auto found = State().classes.find(ClassKey(clsid));
        return found == State().classes.end() ? nullptr : &found->second;
    }

    bool CreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) override {
        *out = nullptr;
        const Ve::ClassRegistration* registration = FindClass(clsid);
        // The factory runs with the mutex released. Held here, it would deadlock a factory that
        // counts its new instance or looks up another class, as std::mutex is not recursive.
        return registration != nullptr && registration->factory(iid, out);
    }

    int64_t GetInstanceCount(const Ve::Clsid& clsid) override { return VireRuntime::InstanceCount(ClassKey(clsid).c_str()); }

    struct Registry {
        std::mutex mutex;
        std::map<std::string, Ve::ClassRegistration> classes;  // by "module.class"
        std::map<std::string, int64_t> instances;
    };
    // Never destroyed: objects may be counted out during the exit of other libraries.
    static Registry& State() {
        static Registry* registry = new Registry;
        return *registry;
    }
};

ClassRegistry g_registry;

}  // namespace

IVeClasses* const VeClasses = &g_registry;

void* VireInternalCreate(size_t size, const char* className) {
    return NOXMallocWithTracking(size, className ? className : "VireInternalCreate", __FILE__, __LINE__);
}

void VireInternalFreeObject(void* storage) { NOXFreeWithTracking(storage); }

namespace VireRuntime {

// A class that was never counted gives 0, the same as one whose instances are all gone.
int64_t InstanceCount(const char* className) {
    auto& state = ClassRegistry::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.instances.find(className);
    return found == state.instances.end() ? 0 : found->second;
}

std::map<std::string, int64_t> InstanceCounts() {
    auto& state = ClassRegistry::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The map is copied before the lock is released, so the caller gets a snapshot that later
    // counting does not change.
    return state.instances;
}

}  // namespace VireRuntime
