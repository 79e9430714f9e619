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

// One lock for all of it, held briefly: what a worker and the host's tick both call (a statistic
// added, a zone entered, a mutex made) allocates nothing under it once the name is known.
struct Recorder {
    std::mutex mutex;
    std::map<std::string, StatisticRecord, std::less<>> statistics;
    std::vector<VireRuntime::LogLine> log;
    bool echo = false;
    std::set<std::string, std::less<>> zones;
    std::map<uint64_t, std::string> threadZones;  // OS thread id -> the first zone entered on it
    std::set<std::pair<std::string, std::string>> mutexes;  // (owner, member), each pair once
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

StatisticRecord& RecordOf(Recorder& recorder, const char* name) {
    auto entry = recorder.statistics.find(name);
    if (entry == recorder.statistics.end()) entry = recorder.statistics.emplace(name, StatisticRecord{}).first;
    return entry->second;
}

}  // namespace

NoxStaticStatisticsEntry::NoxStaticStatisticsEntry(const char* name, bool /*flag*/, NoxStatisticsType_t type,
                                                   const char* description)
    : m_name(name) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    StatisticRecord& record = RecordOf(recorder, name);
    record.type = type;
    record.description = description ? description : "";
}

void NoxStaticStatisticsEntry::Add(double value) {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    RecordOf(recorder, m_name).value += value;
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

// What is new is made before the lock is taken and spliced in under it: a new thread's first
// allocation sets up the C library's arena for it, which maps memory and can wait for the
// process's memory map, and the tick must not wait for that behind the lock.
tmTaskletZone::tmTaskletZone(int /*level*/, const char* name) {
    if (name == nullptr) name = "";
    Recorder& recorder = TheRecorder();
    std::map<uint64_t, std::string> firstZone;  // what is not spliced in goes after the lock
    if (!t_zoneEntered) {
        t_zoneEntered = true;
        firstZone.emplace(OsThreadId(), name);
    }
    std::set<std::string, std::less<>> zone{name};
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (!firstZone.empty()) {
        // The id of a thread that has ended may come again.
        auto known = recorder.threadZones.find(firstZone.begin()->first);
        if (known != recorder.threadZones.end())
            known->second.swap(firstZone.begin()->second);
        else
            recorder.threadZones.insert(firstZone.extract(firstZone.begin()));
    }
    if (recorder.zones.find(name) == recorder.zones.end()) recorder.zones.insert(zone.extract(zone.begin()));
}

// Leaving a zone records nothing; only the entry counts.
tmTaskletZone::~tmTaskletZone() = default;

void NoxRegisterMutex(const void* /*mutex*/, const char* ownerName, const char* memberName) {
    Recorder& recorder = TheRecorder();
    std::set<std::pair<std::string, std::string>> entry{{ownerName ? ownerName : "", memberName ? memberName : ""}};
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // A pair seen before stays in `entry`, freed after the lock.
    if (recorder.mutexes.count(*entry.begin()) == 0) recorder.mutexes.insert(entry.extract(entry.begin()));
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

std::vector<std::pair<std::string, std::string>> Mutexes() {
    Recorder& recorder = TheRecorder();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return std::vector<std::pair<std::string, std::string>>(recorder.mutexes.begin(), recorder.mutexes.end());
}

}  // namespace VireRuntime
