// A 64-bit total kept from a 32-bit counter that wraps at 2^32 (an output's played-sample
// count): each reading adds its step since the last one, so the total never jumps back. Readings
// must come often enough that the counter moves by less than 2^32 between two of them.
#pragma once

#include <cstdint>

class WrappingCounter {
public:
    // Counting starts from this reading, with a total of 0.
    void Reset(uint32_t origin) {
        m_last = origin;
        m_total = 0;
    }
    uint64_t Update(uint32_t reading) {
        m_total += static_cast<uint32_t>(reading - m_last);
        m_last = reading;
        return m_total;
    }
    uint64_t GetTotal() const { return m_total; }

private:
    uint32_t m_last = 0;
    uint64_t m_total = 0;
};
