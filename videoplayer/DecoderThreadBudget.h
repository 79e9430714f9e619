// DecoderThreadBudget: the decoder threads that all live players share. Every player's decoder
// takes its threads from the one budget when it is made and gives them back when it goes, so
// that together they stay within the cores the process may use (NoxUsableCores) less the main
// thread's: a player made while others play gets what they leave free (at least one thread),
// instead of sizing its threads as if it were alone and making everyone's threads preempt
// each other (libvpx's VP8 threads spin while they wait, and preempted they stall).
//
// Threads: any thread may take or give back threads at any time; the count is one atomic value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class DecoderThreadBudget {
public:
    using CoreCount = uint32_t (*)();

    // The threads one decoder holds, given back to the budget when the share goes.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { GiveBack(); }

        uint32_t Threads() const { return m_threads; }

    private:
        friend class DecoderThreadBudget;
        Share(DecoderThreadBudget* budget, uint32_t threads) : m_budget(budget), m_threads(threads) {}
        void GiveBack();

        DecoderThreadBudget* m_budget = nullptr;
        uint32_t m_threads = 0;
    };

    // A budget of the cores that `cores` counts (read at every Take), less the main thread's.
    explicit DecoderThreadBudget(CoreCount cores);
    DecoderThreadBudget(const DecoderThreadBudget&) = delete;
    DecoderThreadBudget& operator=(const DecoderThreadBudget&) = delete;

    // The process's budget over NoxUsableCores, which every decoder takes its threads from.
    // Never destroyed: a teardown left running at exit may still give threads back.
    static DecoderThreadBudget& Shared();

    // `rule` is given the threads free now (0 when the shares hold them all) and says how many
    // to take; the share holds that many, and at least one, whatever is free: a decoder always
    // decodes on its own thread.
    Share Take(const std::function<uint32_t(uint32_t freeThreads)>& rule);
    // The threads the live shares hold.
    uint32_t Held() const { return m_held.load(); }
    // The core count behind the budget; checks swap in a count of their own and restore it.
    CoreCount CountCoresWith(CoreCount cores) { return m_cores.exchange(cores); }

private:
    std::atomic<CoreCount> m_cores;
    std::atomic<uint32_t> m_held{0};
};
