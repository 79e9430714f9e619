// Turns a run that does not end into a crash that says where every thread stood: armed before
// each run and disarmed after it, its thread aborts the process once an armed run has lasted
// longer than its limit, after printing the stack of every thread (Linux; elsewhere a message).
// The limit is real time, a guard against a hang only: a run normally takes well under a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    // The one watchdog of the process, started on first use; VP_FUZZ_WATCHDOG_SECONDS sets its
    // limit (default kDefaultLimit).
    static Watchdog& Instance();

    void Arm(const std::string& what);
    void Disarm();

    static constexpr std::chrono::seconds kDefaultLimit{60};

private:
    Watchdog();
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Watch();
    [[noreturn]] void Bite();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_what;
    std::chrono::seconds m_limit;
    std::thread m_thread;
};
