// Recorded diagnostics: statistics entries, the channel log, profiler zones and registered
// mutexes, each kept so that tests can read what the module reported.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NoxActivity.h"
#include "VireDiagnostics.h"
#include "VireRuntimeControl.h"
#include "VireTime.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// Collects what other code reports through statistics entries, log calls, profiler zones and mutex
// registration into one process-wide recorder, and hands copies of it to readers. The reporting
// functions write and the VireRuntime functions at the end read, and both hold the recorder's
// single mutex while they touch it. No reference into the recorder leaves the reading functions,
// so a result already returned does not change when more is reported. Statistics are keyed by
// name, so entries of the same name share one record.
struct StatisticRecord {
    int type = 0;
    std::string description;
    double value = 0;
};

// One mutex guards all the fields. It is not recursive, so code that holds it must not call
// another function here that takes it.
struct Recorder {
    std::mutex mutex;
    std::map<std::string, StatisticRecord> statistics;
    // In the order the lines took the lock; it grows until ClearLog empties it.
    std::vector<VireRuntime::LogLine> log;
    bool echo = false;
    std::set<std::string> zones;
    std::map<uint64_t, std::string> threadZones;  // OS thread id -> the first zone entered on it
    std::vector<std::pair<std::string, std::string>> mutexes;
};

// Never destroyed: statistics entries are created and used during static initialisation and
// exit of other libraries.
Recorder& TheRecorder() {
    // Built on first use, so an entry constructed during another library's static initialisation
    // finds it ready whatever the order of initialisation.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

// Formats in two passes: the first only measures, the second writes. Measuring uses up a va_list,
// so it runs on a copy and `args` stays fresh for the second pass.
std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length is an encoding error; it gives an empty string, as empty output does.
    if (length <= 0) return std::string();
    // The extra character is room for the terminator vsnprintf writes, and the resize below cuts
    // it off. "%d" with 42 measures 2, is written into 3 characters and ends as 2.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

NoxStaticStatisticsEntry::NoxStaticStatisticsEntry(const char* name, bool /*flag*/, NoxStatisticsType_t type,
                                                   const char* description)
    : m_name(name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The record is created with value 0 on first sight of the name. A second entry of the same
    // name replaces type and description but keeps the sum so far.
    StatisticRecord& record = recorder.statistics[name];
    record.type = type;
    record.description = description ? description : "";
}

void NoxStaticStatisticsEntry::Add(double value) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.statistics[m_name].value += value;
}

NoxStatisticsStopwatch::NoxStatisticsStopwatch(NoxStaticStatisticsEntry& entry)
    : m_entry(entry), m_start(NoxGetTimestamp()) {}

// Adds the lifetime of the stopwatch to the entry in milliseconds: at 10,000,000 ticks a second,
// 25,000 ticks add 2.5. Both readings come from the runtime clock, so under the manual clock only
// the time a test advances is counted.
NoxStatisticsStopwatch::~NoxStatisticsStopwatch() {
    uint64_t ticks = NoxGetTimestamp() - m_start;
    m_entry.Add(static_cast<double>(ticks) * 1000.0 / static_cast<double>(NoxGetTimestampFrequency()));
}

void NOX::LogFuncChannel(const LogChannel& channel, int type, int flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The line is built before the lock is taken, so other threads are not held up by the
    // formatting.
    VireRuntime::LogLine line{channel.facility ? channel.facility : "", channel.name ? channel.name : "",
                              Format(format, args), type, flags};
    va_end(args);
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Must come before the push_back, which moves the strings out of `line`.
    if (recorder.echo)
        std::fprintf(stderr, "[%s/%s] %s\n", line.facility.c_str(), line.channel.c_str(), line.text.c_str());
    recorder.log.push_back(std::move(line));
}

uint64_t OsThreadId() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#elif defined(__linux__)
    return static_cast<uint64_t>(syscall(SYS_gettid));
#else
    // Without an id, all threads share the key 0 in threadZones and the latest first zone replaces
    // the one before.
    return 0;
#endif
}

// A worker's first zone is its thread body's, which names the thread for benchmarks that read
// the operating system's per-thread counters.
NOX_STATIC_THREAD_LOCAL bool t_zoneEntered = false;

tmTaskletZone::tmTaskletZone(int /*level*/, const char* name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // A set, so a zone entered many times is kept once.
    recorder.zones.insert(name ? name : "");
    if (!t_zoneEntered) {
        t_zoneEntered = true;
        // Plain assignment, so when the system reuses the id of a finished thread, the new
        // thread's name takes over.
        recorder.threadZones[OsThreadId()] = name ? name : "";
    }
}

// Leaving a zone records nothing; only the entry counts.
tmTaskletZone::~tmTaskletZone() = default;

void NoxRegisterMutex(const void* /*mutex*/, const char* ownerName, const char* memberName) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.mutexes.emplace_back(ownerName ? ownerName : "", memberName ? memberName : "");
}

namespace VireRuntime {

std::map<std::string, double> Statistics() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    std::map<std::string, double> values;
    for (const auto& entry : recorder.statistics) values[entry.first] = entry.second.value;
    return values;
}

// An unknown name reads as 0, just like an entry nothing was added to; StatisticType tells them
// apart with -1.
double StatisticValue(const char* name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto entry = recorder.statistics.find(name);
    return entry == recorder.statistics.end() ? 0.0 : entry->second.value;
}

std::string StatisticDescription(const char* name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto entry = recorder.statistics.find(name);
    return entry == recorder.statistics.end() ? std::string() : entry->second.description;
}

int StatisticType(const char* name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    auto entry = recorder.statistics.find(name);
    return entry == recorder.statistics.end() ? -1 : entry->second.type;
}

std::vector<LogLine> LogLines() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.log;
}

void ClearLog() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.log.clear();
}

void EchoLog(bool on) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.echo = on;
}

// Sorted by name, not by the order of entry.
std::vector<std::string> Zones() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return std::vector<std::string>(recorder.zones.begin(), recorder.zones.end());
}

std::map<uint64_t, std::string> ZoneThreads() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.threadZones;
}

// In order of registration, with repeated owner and member names kept.
std::vector<std::pair<std::string, std::string>> Mutexes() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.mutexes;
}

}  // namespace VireRuntime
