// Host diagnostics: statistics entries, the channel log, profiler zones, mutex registration.
// None of them changes behaviour; they only record.
#pragma once

#include <cstdint>

#include "VireApi.h"

typedef int NoxStatisticsType_t;

// A named accumulator. Entries normally live in static storage of the module that creates them.
class VIRE_API NoxStaticStatisticsEntry {
public:
    NoxStaticStatisticsEntry(const char* name, bool flag, NoxStatisticsType_t type, const char* description);
    NoxStaticStatisticsEntry(const NoxStaticStatisticsEntry&) = delete;
    NoxStaticStatisticsEntry& operator=(const NoxStaticStatisticsEntry&) = delete;

    void Add(double value);
    const char* GetName() const { return m_name; }

private:
    const char* m_name;
};

// Adds the wall time between its construction and destruction, in milliseconds, to an entry.
class VIRE_API NoxStatisticsStopwatch {
public:
    explicit NoxStatisticsStopwatch(NoxStaticStatisticsEntry& entry);
    ~NoxStatisticsStopwatch();
    NoxStatisticsStopwatch(const NoxStatisticsStopwatch&) = delete;
    NoxStatisticsStopwatch& operator=(const NoxStatisticsStopwatch&) = delete;

private:
    NoxStaticStatisticsEntry& m_entry;
    uint64_t m_start;
};

namespace NOX {

// A log channel: the facility (usually a module name) and the channel within it.
struct LogChannel {
    const char* facility;
    const char* name;
};

// printf-style line on a channel; `type` and `flags` are recorded with it.
VIRE_API void LogFuncChannel(const LogChannel& channel, int type, int flags, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

}  // namespace NOX

// A profiler zone spanning one scope.
class VIRE_API tmTaskletZone {
public:
    tmTaskletZone(int level, const char* name);
    ~tmTaskletZone();
    tmTaskletZone(const tmTaskletZone&) = delete;
    tmTaskletZone& operator=(const tmTaskletZone&) = delete;
};

// Lets the host list a mutex under its owner class and member name.
VIRE_API void NoxRegisterMutex(const void* mutex, const char* ownerName, const char* memberName);
