// Tracked memory of the host runtime: every block carries a tag naming its owner and purpose.
#pragma once

#include <cstddef>

#include "VireApi.h"

// Returns storage of `size` bytes (suitably aligned for any object) or null when none is left.
VIRE_API void* NOXMallocWithTracking(size_t size, const char* tag, const char* file, int line);
// Gives back a block from NOXMallocWithTracking; null is ignored.
VIRE_API void NOXFreeWithTracking(void* block);
