// NoxUsableCores on Windows: the cores of the process's affinity mask.
#include <windows.h>

#include <bitset>

#include "NoxCores.h"

uint32_t NoxUsableCores() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    return static_cast<uint32_t>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
}
