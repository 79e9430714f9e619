// Host time: a monotonic tick counter and a sleep.
#pragma once

#include <cstdint>

#include "VireApi.h"

VIRE_API uint64_t NoxGetTimestamp();
VIRE_API uint64_t NoxGetTimestampFrequency();  // ticks per second
VIRE_API void NoxThreadSleep(uint32_t milliseconds);
