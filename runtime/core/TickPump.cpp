// The tick pump. Listeners are called outside the lock, so that OnTick may register and
// unregister listeners (itself included) or even run a nested tick. Entries unregistered during a
// tick are nulled, not erased, so no later listener shifts past the loop's index; the list is
// compacted once the outermost tick is over.
#include <algorithm>
#include <mutex>
#include <vector>

#include "VireEvents.h"
#include "VireRuntimeObjects.h"
#include "VireTime.h"

namespace {

class TickPump final : public IVeOS {
public:
    void RegisterEventListener(IVireEvents* listener, int32_t /*flags*/) override {
        if (listener == nullptr) return;
        std::lock_guard<std::mutex> lock(State().mutex);
        auto& listeners = State().listeners;
        if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) listeners.push_back(listener);
    }

    void UnregisterEventListener(IVireEvents* listener, int32_t /*flags*/) override {
        std::lock_guard<std::mutex> lock(State().mutex);
        Pump& pump = State();
        auto found = std::find(pump.listeners.begin(), pump.listeners.end(), listener);
        if (found == pump.listeners.end()) return;
        if (pump.tickDepth > 0)
            *found = nullptr;
        else
            pump.listeners.erase(found);
    }

    void Tick() {
        uint64_t now = NoxGetTimestamp();
        size_t count;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            ++State().tickDepth;
            count = State().listeners.size();  // listeners added during this tick wait for the next
        }
        for (size_t i = 0; i < count; ++i) {
            IVireEvents* listener;
            {
                std::lock_guard<std::mutex> lock(State().mutex);
                listener = State().listeners[i];
            }
            if (listener != nullptr) listener->OnTick(now);
        }
        std::lock_guard<std::mutex> lock(State().mutex);
        Pump& pump = State();
        if (--pump.tickDepth == 0)
            pump.listeners.erase(std::remove(pump.listeners.begin(), pump.listeners.end(), nullptr),
                                 pump.listeners.end());
    }

    size_t ListenerCount() {
        std::lock_guard<std::mutex> lock(State().mutex);
        const auto& listeners = State().listeners;
        return static_cast<size_t>(std::count_if(listeners.begin(), listeners.end(), [](IVireEvents* l) { return l; }));
    }

private:
    struct Pump {
        std::mutex mutex;
        std::vector<IVireEvents*> listeners;
        int tickDepth = 0;
    };
    static Pump& State() {
        static Pump* pump = new Pump;  // never destroyed: listeners may unregister during exit
        return *pump;
    }
};

TickPump g_tickPump;

}  // namespace

IVeOS* const VeOS = &g_tickPump;

namespace VireRuntime {

void Tick() { g_tickPump.Tick(); }
size_t ListenerCount() { return g_tickPump.ListenerCount(); }

}  // namespace VireRuntime
