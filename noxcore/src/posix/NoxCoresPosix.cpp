// NoxUsableCores on Linux: the affinity mask, capped by the cgroup's CPU quota. Elsewhere on
// POSIX the online cores.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "NoxCores.h"

namespace {

#if defined(__linux__)

// The cores of the affinity mask; 0 when it cannot be read. The set grows for machines with
// more cores than a cpu_set_t holds.
uint32_t AffinityCores() {
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int cores = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (read) return static_cast<uint32_t>(cores);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// The first line of a small file, or "" when it cannot be read.
std::string FirstLine(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return {};
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    return read ? line : "";
}

uint32_t CoresOfV2(const std::string& folder) { return NoxCoresOfCpuMax(FirstLine(folder + "/cpu.max").c_str()); }

uint32_t CoresOfV1(const std::string& folder) {
    const std::string quota = FirstLine(folder + "/cpu.cfs_quota_us");
    const std::string period = FirstLine(folder + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty()) return 0;
    return NoxCoresOfQuota(std::strtoll(quota.c_str(), nullptr, 10), std::strtoll(period.c_str(), nullptr, 10));
}

// The smallest quota of the cgroup at `path` below the hierarchy's mount point `root` and of
// its ancestors up to the root (a parent's quota binds its children too); 0 for none.
uint32_t SmallestQuotaUpFrom(const std::string& root, std::string path, uint32_t (*coresOf)(const std::string&)) {
    uint32_t smallest = 0;
    for (;;) {
        const uint32_t cores = coresOf(root + path);
        if (cores != 0) smallest = smallest == 0 ? cores : std::min(smallest, cores);
        const size_t slash = path.find_last_of('/');
        if (path.empty() || slash == std::string::npos) return smallest;
        path.erase(slash);
    }
}

bool NamesCpuController(const std::string& controllers) {
    size_t start = 0;
    for (;;) {
        const size_t comma = controllers.find(',', start);
        if (controllers.compare(start, comma == std::string::npos ? std::string::npos : comma - start, "cpu") == 0)
            return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

uint32_t Smaller(uint32_t quota, uint32_t cores) { return cores == 0 ? quota : quota == 0 ? cores : std::min(quota, cores); }

// The CPU quota of the process's cgroups, v2 (mounted at /sys/fs/cgroup, or at its unified/
// folder beside v1 hierarchies) and v1 (the cpu controller's hierarchy); 0 for none. The path
// in /proc/self/cgroup is relative to the mount point, also inside a cgroup namespace.
uint32_t QuotaCores() {
    std::FILE* file = std::fopen("/proc/self/cgroup", "re");
    if (file == nullptr) return 0;
    uint32_t quota = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, second + 1, "0::") == 0) {
            for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                quota = Smaller(quota, SmallestQuotaUpFrom(root, path, &CoresOfV2));
        } else if (NamesCpuController(controllers)) {
            for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
                quota = Smaller(quota, SmallestQuotaUpFrom(root, path, &CoresOfV1));
        }
    }
    std::fclose(file);
    return quota;
}

#endif

uint32_t OnlineCores() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<uint32_t>(cores) : 0;
}

}  // namespace

uint32_t NoxUsableCores() {
#if defined(__linux__)
    uint32_t cores = AffinityCores();
    if (cores == 0) cores = OnlineCores();
    cores = Smaller(QuotaCores(), cores);
#else
    const uint32_t cores = OnlineCores();
#endif
    return std::max<uint32_t>(cores, 1);
}
