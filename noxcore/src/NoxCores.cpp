// Reading CPU quotas: the part of NoxUsableCores that both backends share.
#include "NoxCores.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A decimal number of at least one digit at *text, which is moved past it; false for anything
// else, a sign or an overflow included.
bool ReadNumber(const char** text, int64_t* value) {
    const char* start = *text;
    if (*start < '0' || *start > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(start, &end, 10);
    if (errno != 0) return false;
    *text = end;
    *value = number;
    return true;
}

bool AtEndOfLine(const char* text) { return *text == '\0' || std::strcmp(text, "\n") == 0; }

}  // namespace

uint32_t NoxCoresOfQuota(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    const int64_t cores = quota / period + (quota % period != 0 ? 1 : 0);
    return cores > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(cores);
}

uint32_t NoxCoresOfCpuMax(const char* text) {
    if (text == nullptr) return 0;
    int64_t quota = 0;
    int64_t period = 0;
    if (!ReadNumber(&text, &quota) || *text++ != ' ' || !ReadNumber(&text, &period) || !AtEndOfLine(text)) return 0;
    return NoxCoresOfQuota(quota, period);
}
