// The cores this process may use: what every thread-count rule starts from. A machine's core
// count overstates them whenever the process is pinned to some cores (its affinity mask) or a
// container caps its CPU time (a cgroup quota), and threads that outnumber them only preempt
// each other.
#pragma once

#include <cstdint>

// The cores of the process's affinity mask, capped on Linux by the CPU quota of its cgroup
// (v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us) where one is set, rounded up:
// at least 1. Read afresh on every call (a few small files on Linux), as either may change.
uint32_t NoxUsableCores();

// The cores a quota of `quota` per `period` (any unit) allows, rounded up; 0 when there is no
// quota (a quota or period of zero or less).
uint32_t NoxCoresOfQuota(int64_t quota, int64_t period);
// The cores that the text of a cgroup v2 cpu.max file ("QUOTA PERIOD", the quota "max" for
// none) allows; 0 for no quota and for text that is not of that form.
uint32_t NoxCoresOfCpuMax(const char* text);
