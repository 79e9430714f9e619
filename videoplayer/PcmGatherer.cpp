/*
 * Gathers decoded audio in one interleaved buffer, allocated once by Reserve, with every addition
 * going behind the m_count samples already there.
 */
#include "PcmGatherer.h"

#include <cstddef>

#include "NOXMemory.h"

PcmGatherer::~PcmGatherer() { NOXFreeWithTracking(m_pcm); }

bool PcmGatherer::Reserve(uint32_t channels, uint32_t capacity) {
    if (m_pcm != nullptr || channels == 0 || capacity == 0) return false;
    const uint64_t bytes = uint64_t{channels} * capacity * sizeof(float);
    if (bytes > SIZE_MAX) return false;
    m_pcm = static_cast<float*>(NOXMallocWithTracking(static_cast<size_t>(bytes), m_tag, __FILE__, __LINE__));
    if (m_pcm == nullptr) return false;
    m_channels = channels;
    m_capacity = capacity;
    return true;
}

void PcmGatherer::Add(uint32_t samples, uint64_t time) {
    if (samples == 0) return;
    // Later additions leave the time alone until Clear empties the count.
    if (m_count == 0) m_firstTime = time;
    m_count += samples;
    m_addedTotal += samples;
}

void PcmGatherer::AddPlanes(const float* const* planes, uint32_t samples, uint64_t time) {
    float* out = GetFree();
    for (uint32_t c = 0; c < m_channels; ++c) {
        const float* plane = planes[c];
        // Channels sit m_channels values apart: in stereo with 100 samples gathered, sample 3 of
        // channel 1 lands at 200 + 1 + 6 = 207.
        float* target = out + c;
        for (uint32_t s = 0; s < samples; ++s) target[uint64_t{s} * m_channels] = plane[s];
    }
    Add(samples, time);
}
