// The host's tick pump: listeners registered with VeOS are called once per host tick, on the
// main thread, in the order of registration.
#pragma once

#include <cstdint>

#include "VireApi.h"

struct IVireEvents {
    // `timestamp` is the runtime clock (NoxGetTimestamp) at the start of the tick.
    virtual void OnTick(uint64_t timestamp) = 0;

protected:
    ~IVireEvents() = default;
};

struct IVeOS {
    // `flags` is reserved, 0. Registering a listener that is registered already changes nothing.
    // A listener registered during a tick is first called in the next tick; one unregistered
    // during a tick is not called again, not even later in the same tick.
    virtual void RegisterEventListener(IVireEvents* listener, int32_t flags) = 0;
    virtual void UnregisterEventListener(IVireEvents* listener, int32_t flags) = 0;

protected:
    ~IVeOS() = default;
};

extern VIRE_API IVeOS* const VeOS;
