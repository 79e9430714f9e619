/*
 * Hands out threads by one atomic count: Take adds to it, and the Share it returns subtracts the
 * same number when it is destroyed or assigned over. Moving a Share empties its source, so nothing
 * is given back twice.
 */
#include "DecoderThreadBudget.h"

#include <algorithm>

#include "NoxCores.h"

DecoderThreadBudget::Share::Share(Share&& other) noexcept : m_budget(other.m_budget), m_threads(other.m_threads) {
    other.m_budget = nullptr;
    other.m_threads = 0;
}

DecoderThreadBudget::Share& DecoderThreadBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // Empties this share first, so the swaps leave other with null and 0.
        GiveBack();
        std::swap(m_budget, other.m_budget);
        std::swap(m_threads, other.m_threads);
    }
    return *this;
}

void DecoderThreadBudget::Share::GiveBack() {
    if (m_budget != nullptr) m_budget->m_held.fetch_sub(m_threads);
    m_budget = nullptr;
    m_threads = 0;
}

DecoderThreadBudget::DecoderThreadBudget(CoreCount cores) : m_cores(cores) {}

DecoderThreadBudget& DecoderThreadBudget::Shared() {
    static DecoderThreadBudget* budget = new DecoderThreadBudget(&NoxUsableCores);
    return *budget;
}

DecoderThreadBudget::Share DecoderThreadBudget::Take(const std::function<uint32_t(uint32_t freeThreads)>& rule) {
    // The main thread's core is never the decoders'; one core alone is still theirs to share.
    const uint32_t cores = m_cores.load()();
    const uint32_t budget = cores > 1 ? cores - 1 : 1;
    uint32_t held = m_held.load();
    uint32_t threads = 0;
    // A failed exchange reloads held and runs rule again, so rule must tolerate repeated calls.
    // With 8 cores and 5 held, it is given 2.
    do {
        threads = std::max<uint32_t>(1, rule(budget > held ? budget - held : 0));
    } while (!m_held.compare_exchange_weak(held, held + threads));
    return Share(this, threads);
}
