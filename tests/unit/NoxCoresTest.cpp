// NoxUsableCores and its quota parsing: the cores every thread-count rule starts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "NoxCores.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sched.h>
#endif

namespace {

// Pins the process (or, on Linux, the calling thread, which is what NoxUsableCores reads) to
// the first `count` cores of its affinity mask, and restores the mask when it goes.
class PinnedAffinity {
public:
    explicit PinnedAffinity(uint32_t count) {
#if defined(_WIN32)
        DWORD_PTR system = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &m_saved, &system)) return;
        DWORD_PTR pinned = 0;
        uint32_t taken = 0;
        for (uint32_t bit = 0; bit < sizeof(DWORD_PTR) * 8 && taken < count; ++bit) {
            const DWORD_PTR core = DWORD_PTR{1} << bit;
            if ((m_saved & core) == 0) continue;
            pinned |= core;
            ++taken;
        }
        m_pinned = taken == count && SetProcessAffinityMask(GetCurrentProcess(), pinned);
#else
        if (sched_getaffinity(0, sizeof(m_saved), &m_saved) != 0) return;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        uint32_t taken = 0;
        for (int core = 0; core < CPU_SETSIZE && taken < count; ++core) {
            if (!CPU_ISSET(core, &m_saved)) continue;
            CPU_SET(core, &pinned);
            ++taken;
        }
        m_pinned = taken == count && sched_setaffinity(0, sizeof(pinned), &pinned) == 0;
#endif
    }
    ~PinnedAffinity() {
        if (!m_pinned) return;
#if defined(_WIN32)
        SetProcessAffinityMask(GetCurrentProcess(), m_saved);
#else
        sched_setaffinity(0, sizeof(m_saved), &m_saved);
#endif
    }
    PinnedAffinity(const PinnedAffinity&) = delete;
    PinnedAffinity& operator=(const PinnedAffinity&) = delete;

    bool Pinned() const { return m_pinned; }

private:
#if defined(_WIN32)
    DWORD_PTR m_saved = 0;
#else
    cpu_set_t m_saved;
#endif
    bool m_pinned = false;
};

}  // namespace

TEST(NoxCores, CpuMaxTextGivesTheQuotaInCoresRoundedUp) {
    struct Case {
        const char* text;
        uint32_t cores;
    };
    const Case cases[] = {
        {"max 100000\n", 0},        {"max 100000", 0},          {"max", 0},
        {"100000 100000\n", 1},     {"150000 100000\n", 2},     {"200000 100000", 2},
        {"50000 100000\n", 1},      {"1 100000\n", 1},          {"800000 100000\n", 8},
        {"0 100000\n", 0},          {"100000 0\n", 0},          {"", 0},
        {"garbage", 0},             {"100000\n", 0},            {"-100000 100000\n", 0},
        {"100000 -100000\n", 0},    {"100000  100000\n", 0},    {"100000 100000 7\n", 0},
        {"100000 100000x\n", 0},    {"99999999999999999999999 100000\n", 0},
        {"9223372036854775807 1\n", UINT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(NoxCoresOfCpuMax(c.text), c.cores) << '"' << c.text << '"';
    EXPECT_EQ(NoxCoresOfCpuMax(nullptr), 0u);
}

TEST(NoxCores, CfsQuotaOfMinusOneIsNone) {
    EXPECT_EQ(NoxCoresOfQuota(-1, 100000), 0u);
    EXPECT_EQ(NoxCoresOfQuota(250000, 100000), 3u);
    EXPECT_EQ(NoxCoresOfQuota(100000, 100000), 1u);
}

// The count follows the affinity mask: pinned to one core, then (where there are two) to two.
// A quota smaller than the pinned cores still caps the count, so the expectation allows for it.
TEST(NoxCores, UsableCoresFollowThePinnedAffinity) {
    const uint32_t unpinned = NoxUsableCores();
    ASSERT_GE(unpinned, 1u);
    for (uint32_t pinnedCores : {1u, 2u}) {
        PinnedAffinity pin(pinnedCores);
        if (!pin.Pinned()) {
            EXPECT_GT(pinnedCores, 1u) << "the process could not be pinned to one core";
            continue;
        }
        EXPECT_EQ(NoxUsableCores(), std::min(pinnedCores, unpinned)) << "pinned to " << pinnedCores;
    }
    EXPECT_EQ(NoxUsableCores(), unpinned);
}
